// Code pages through iconv. Each thread keeps its converters open once made; a code page iconv
// does not know is remembered as unavailable.
#include "CodePages.h"

#include <cerrno>
#include <map>
#include <memory>
#include <string>

#include <iconv.h>

#include "CodePage.h"

namespace {

constexpr char16_t kReplacement = 0xFFFD;
// iconv_open's failure value. It is cached for a code page that cannot be opened, so the open is
// never tried again on that thread.
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// iconv's name of a Windows code page number.
std::string iconvName(int codePage)
{
    switch (codePage) {
    case 10000:
        return "MACINTOSH";
    case 1361:
        return "JOHAB";
    case 20866:
        return "KOI8-R";
    case 21866:
        return "KOI8-U";
    case 20932:
    case 51932:
        return "EUC-JP";
    case 65001:
        return "UTF-8";
    default:
        break;
    }
    // The ISO 8859 numbers 28591 to 28606 map to their part numbers; for example 28595 becomes
    // "ISO-8859-5".
    if (codePage >= 28591 && codePage <= 28606)
        return "ISO-8859-" + std::to_string(codePage - 28590);
    // Every other number is tried as iconv's CP name; for example 1251 becomes "CP1251".
    return "CP" + std::to_string(codePage);
}

// Two caches of iconv handles per code page: one decodes to UTF-16LE, one encodes from UTF-32LE. A
// failed open is stored as kNoConverter, and the destructor closes only real handles. Copying is
// deleted because two copies would close the same handles twice.
class Converters {
public:
    Converters() = default;
    Converters(const Converters &) = delete;
    Converters &operator=(const Converters &) = delete;
    ~Converters()
    {
        for (auto &entry : decoders_)
            if (entry.second != kNoConverter)
                iconv_close(entry.second);
        for (auto &entry : encoders_)
            if (entry.second != kNoConverter)
                iconv_close(entry.second);
    }

    // To UTF-16LE, or kNoConverter.
    iconv_t Decoder(int codePage) { return get(decoders_, codePage, true); }
    // From UTF-32LE, or kNoConverter.
    iconv_t Encoder(int codePage) { return get(encoders_, codePage, false); }

private:
    // A cached handle is returned after its shift state is reset. A number outside 1 to 65535 is
    // cached as unavailable without asking iconv. Any other number is opened once, and the result
    // is stored whether or not the open succeeded.
    static iconv_t get(std::map<int, iconv_t> &cache, int codePage, bool decode)
    {
        auto found = cache.find(codePage);
        if (found != cache.end()) {
            // Back to the initial shift state for the next text.
            if (found->second != kNoConverter)
                iconv(found->second, nullptr, nullptr, nullptr, nullptr);
            return found->second;
        }
        if (codePage <= 0 || codePage > 65535)
            return cache[codePage] = kNoConverter;
        std::string name = iconvName(codePage);
        iconv_t converter =
            decode ? iconv_open("UTF-16LE", name.c_str()) : iconv_open(name.c_str(), "UTF-32LE");
        return cache[codePage] = converter;
    }

    std::map<int, iconv_t> decoders_;
    std::map<int, iconv_t> encoders_;
};

Converters &converters()
{
    // Each thread gets its own cache, so a handle and its shift state are never used by two
    // threads at once.
    thread_local Converters instance;
    return instance;
}

} // namespace

bool CodePageAvailable(int codePage)
{
    // Windows-1252 needs no iconv. Any other code page counts as available when its decoder opens;
    // only the decoder is tried.
    return codePage == kAnsiCodePage || converters().Decoder(codePage) != kNoConverter;
}

std::optional<std::u16string> CodePageToWide(int codePage, std::string_view bytes)
{
    if (codePage == kAnsiCodePage)
        return AnsiToWide(bytes);
    iconv_t converter = converters().Decoder(codePage);
    if (converter == kNoConverter)
        return std::nullopt;
    std::u16string out;
    // Most code pages give about one UTF-16 unit per byte, so the input size is a fair first
    // guess.
    out.reserve(bytes.size());
    char *in = const_cast<char *>(bytes.data());
    std::size_t inLeft = bytes.size();
    // iconv writes into this 1024-byte chunk, which holds 512 UTF-16 units. Each chunk is drained
    // into Out before the next call.
    char buffer[1024];
    while (inLeft > 0) {
        char *outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        std::size_t result = iconv(converter, &in, &inLeft, &outPtr, &outLeft);
        // Each pair of bytes is one little-endian unit, low byte first. An odd trailing byte
        // cannot occur with UTF-16LE output.
        for (char *p = buffer; p + 1 < outPtr; p += 2)
            out.push_back(static_cast<char16_t>(static_cast<unsigned char>(p[0]) |
                                                static_cast<unsigned char>(p[1]) << 8));
        if (result != static_cast<std::size_t>(-1))
            continue;
        // E2BIG only means the chunk filled up; the next pass starts with an empty chunk and
        // carries on where iconv stopped.
        if (errno == E2BIG)
            continue;
        // EILSEQ: a sequence the code page does not define; EINVAL: a lead byte at the end.
        out.push_back(kReplacement);
        // Exactly one byte is skipped, and the state is reset before the next pass. For example, a
        // lone lead byte at the end gives EINVAL, one U+FFFD, and InLeft drops to zero, which ends
        // the loop.
        ++in;
        --inLeft;
        iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

std::optional<std::string> CodePointToCodePage(int codePage, char32_t codePoint)
{
    if (codePage == kAnsiCodePage) {
        char c = WideCharToAnsi(codePoint);
        // WideCharToAnsi returns '?' for anything unmappable, so only a genuine '?' code point
        // counts as found.
        if (c == '?' && codePoint != U'?')
            return std::nullopt;
        return std::string(1, c);
    }
    iconv_t converter = converters().Encoder(codePage);
    if (converter == kNoConverter)
        return std::nullopt;
    // The code point is laid out as UTF-32LE, low byte first, to match the encoder opened from
    // UTF-32LE.
    char in[4] = {static_cast<char>(codePoint & 0xFF), static_cast<char>(codePoint >> 8 & 0xFF),
                  static_cast<char>(codePoint >> 16 & 0xFF),
                  static_cast<char>(codePoint >> 24 & 0xFF)};
    char *inPtr = in;
    std::size_t inLeft = sizeof in;
    // The 16 bytes leave room for one character plus the escape sequences a stateful code page may
    // add.
    char buffer[16];
    char *outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    if (iconv(converter, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1))
        return std::nullopt;
    // A stateful code page's way back to its initial state belongs to the character.
    iconv(converter, nullptr, nullptr, &outPtr, &outLeft);
    // The length counts everything written, including the bytes of the reset call.
    return std::string(buffer, static_cast<std::size_t>(outPtr - buffer));
}
