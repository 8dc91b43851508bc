// Feeds arbitrary bytes to every request and reply decoder of the server messages and to the
// bundle unpacker. Whatever a decoder accepts must encode again, and encoding is then a fixed
// point: decoding those bytes and encoding once more gives the same bytes.
//
// Input: four bytes that make the request a reply is read against (two 16-bit numbers A and B),
// then the body.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "skmsgcat.h"
#include "skunits.h"

namespace {

struct Context {
    std::uint32_t a;
    std::uint32_t b;
};

// The request a reply of each sized shape is read against.
void setContext(TskRecordReadRequest &r, Context c)
{
    r.RecordLength = c.a;
    r.BookmarkSize = c.b;
}
void setContext(TskRecordGetForKeyRequest &r, Context c)
{
    r.RecordLength = c.a;
    r.BookmarkSize = c.b;
}
void setContext(TskRecordDeleteRequest &r, Context c)
{
    r.RecordLength = c.a;
}
void setContext(TskRecordExtractKeyRequest &r, Context c)
{
    r.KeyLength = c.a;
}
void setContext(TskCursorGetBookmarkRequest &r, Context c)
{
    r.BookmarkSize = c.a;
}
void setContext(TskBlobReadRequest &r, Context c)
{
    r.Length = c.a;
}
void setContext(TskRecordGetBatchRequest &r, Context c)
{
    r.RecordLength = c.a;
    r.RecordsWanted = c.b;
}
void setContext(TskRecordInsertBatchRequest &r, Context c)
{
    r.Count = c.a;
}
void setContext(TskRecordDeleteBatchRequest &r, Context c)
{
    r.Count = c.a;
}

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// Decode, encode, decode, encode: the two encodings must agree.
template <class Decode, class Encode>
void checkFixedPoint(std::span<const std::uint8_t> body, Decode decode, Encode encode)
{
    auto first = decode(body);
    if (!first)
        return;
    TskMessageBody encoded;
    require(encode(*first, encoded) == 0);
    auto second = decode(encoded);
    require(second.has_value());
    TskMessageBody again;
    require(encode(*second, again) == 0);
    require(again == encoded);
}

// Replies whose size follows from the request are read against it.
template <class Request, class Reply>
TskResult decodeReply(std::span<const std::uint8_t> body, const Request &asked, Reply &reply)
{
    if constexpr (requires { DecodeReply(body, asked, reply); })
        return DecodeReply(body, asked, reply);
    else
        return DecodeReply(body, reply);
}

template <std::uint32_t Id> void fuzzMessage(Context context, std::span<const std::uint8_t> body)
{
    using Request = typename TskMessageLayout<Id>::Request;
    using Reply = typename TskMessageLayout<Id>::Reply;

    checkFixedPoint(
        body,
        [](std::span<const std::uint8_t> bytes) -> std::optional<Request> {
            Request request;
            if (DecodeRequest(bytes, request) != 0)
                return std::nullopt;
            return request;
        },
        [](const Request &request, TskMessageBody &out) { return EncodeRequest(request, out); });

    Request asked{};
    if constexpr (requires(Reply reply) { DecodeReply(body, asked, reply); })
        setContext(asked, context);
    checkFixedPoint(
        body,
        [&asked](std::span<const std::uint8_t> bytes) -> std::optional<Reply> {
            Reply reply;
            if (decodeReply(bytes, asked, reply) != 0)
                return std::nullopt;
            return reply;
        },
        [](const Reply &reply, TskMessageBody &out) { return EncodeReply(reply, out); });
}

void fuzzBundle(std::span<const std::uint8_t> body)
{
    std::vector<TskBundledReply> replies;
    if (UnpackBundle(body, replies) != 0)
        return;
    require(!replies.empty());
    for (const TskBundledReply &reply : replies)
        require(reply.Body.data() >= body.data() &&
                reply.Body.data() + reply.Body.size() <= body.data() + body.size());
    TskMessageBody encoded;
    require(EncodeBundle(replies, encoded) == 0);
    std::vector<TskBundledReply> again;
    require(UnpackBundle(encoded, again) == 0);
    require(again == replies);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    skInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 4)
        return 0;
    const Context context{static_cast<std::uint32_t>(data[0] | data[1] << 8),
                          static_cast<std::uint32_t>(data[2] | data[3] << 8)};
    const std::span<const std::uint8_t> body(data + 4, size - 4);

#define SK_FUZZ_MESSAGE(id, request, reply) fuzzMessage<id>(context, body);
    SK_MESSAGE_CATALOGUE(SK_FUZZ_MESSAGE)
#undef SK_FUZZ_MESSAGE

    fuzzBundle(body);
    return 0;
}
