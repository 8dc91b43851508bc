// Feeds arbitrary bytes to the message queue: once as the body of a bundle reply, then as a
// stream of operations (first parts, next parts, pops, expiry and client removal). Every
// message that comes out must have a body of exactly its length, and the counts must add up.
//
// Operation stream: one byte picks the operation; its fields follow as the bytes allow.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "io/ByteReader.h"
#include "skdtmsgq.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Takes every complete message out and checks each.
void drain(TskDataMessageQueue &queue)
{
    std::int32_t before = queue.Count();
    while (queue.Count() > 0) {
        TskResult error = 0;
        TskDataMessagePtr message = queue.Pop(&error);
        if (!message)
            break;
        check(message->MsgID != 255);
        check((message->Data != nullptr) == (message->DataLen > 0));
        // Touch every byte, so that a body shorter than its length shows.
        std::uint32_t sum = 0;
        for (std::uint8_t b : message->Body())
            sum += b;
        (void)sum;
    }
    check(queue.Count() == 0 || before == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    TskDataMessageQueue *queue = new TskDataMessageQueue;

    // The whole input as a bundle.
    const auto len = static_cast<std::int32_t>(size);
    queue->AddFirstPart(255, 1, 0, 0, 0, data, len, len);
    drain(*queue);

    TskByteReader in(data, size);
    while (!in.AtEnd()) {
        const std::uint8_t op = in.U8();
        const std::uint32_t msgID = (op & 0x10) ? 255 : in.U8();
        const std::uint32_t client = in.U8() & 1;
        const std::uint32_t request = in.U8() & 3;
        switch (op % 6) {
        case 0:
        case 1: {
            std::int32_t total = in.U16();
            if (op & 0x20)
                total = static_cast<std::int32_t>(in.U32()); // huge or negative totals
            std::size_t partLen = in.U8();
            auto part = in.Bytes(std::min(partLen, in.Remaining()));
            const std::int32_t count = queue->Count();
            TskDataMessage *done =
                queue->AddFirstPart(msgID, client, request, in.U8(), 0, part.data(),
                                    static_cast<std::int32_t>(part.size()), total);
            check(queue->Count() == count + (done ? 1 : 0));
            break;
        }
        case 2: {
            std::size_t partLen = in.U8();
            auto part = in.Bytes(std::min(partLen, in.Remaining()));
            queue->AddNextPart(msgID, client, request, part.data(),
                               static_cast<std::int32_t>(part.size()));
            break;
        }
        case 3: {
            TskResult error = 0;
            TskDataMessagePtr message = queue->Pop(&error);
            if (message)
                check((message->Data != nullptr) == (message->DataLen > 0));
            break;
        }
        case 4:
            queue->DropExpired(in.U32());
            break;
        default:
            queue->RemoveClient(client);
            break;
        }
        check(queue->PendingBytes() <= TskDataMessageQueue::kMaxPendingBytes);
        check(queue->Count() >= 0 && queue->PendingCount() >= 0);
    }
    drain(*queue);
    queue->Free();
    return 0;
}
