// The functions statements may call, and our forms of those SQLite would compute too slowly.
#include "store/sql_functions.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "win/CodePage.h"

namespace sk2server {

namespace {

// What statements may call: SQLite's functions of numbers, texts, dates, aggregates and windows
// whose work grows with what they are given (every value within the connection's length limit).
// Left out: what reads or changes the connection or the program (changes, last_insert_rowid,
// load_extension, sqlite_*), what builds values from a number alone (randomblob, zeroblob),
// full-text search with its tokenizers (fts3_tokenizer hands out and takes addresses), and
// what no Skerry statement needs (glob, json, match, soundex, rtree and the rest).
constexpr std::string_view kOffered[] = {
    // numbers
    "abs",
    "acos",
    "acosh",
    "asin",
    "asinh",
    "atan",
    "atan2",
    "atanh",
    "ceil",
    "ceiling",
    "cos",
    "cosh",
    "degrees",
    "exp",
    "floor",
    "ln",
    "log",
    "log10",
    "log2",
    "mod",
    "pi",
    "pow",
    "power",
    "radians",
    "random",
    "round",
    "sign",
    "sin",
    "sinh",
    "sqrt",
    "tan",
    "tanh",
    "trunc",
    // texts and values
    "char",
    "coalesce",
    "format",
    "hex",
    "ifnull",
    "iif",
    "instr",
    "length",
    "like",
    "likelihood",
    "likely",
    "lower",
    "ltrim",
    "max",
    "min",
    "nullif",
    "printf",
    "quote",
    "replace",
    "rtrim",
    "substr",
    "substring",
    "trim",
    "typeof",
    "unicode",
    "unlikely",
    "upper",
    // dates and times
    "current_date",
    "current_time",
    "current_timestamp",
    "date",
    "datetime",
    "julianday",
    "strftime",
    "time",
    "unixepoch",
    // aggregates
    "avg",
    "count",
    "group_concat",
    "sum",
    "total",
    // windows
    "cume_dist",
    "dense_rank",
    "first_value",
    "lag",
    "last_value",
    "lead",
    "nth_value",
    "ntile",
    "percent_rank",
    "rank",
    "row_number",
};

char foldAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Characters as SQLite counts them in a text: a byte that is not a continuation byte (10xxxxxx)
// and the continuation bytes after it.
bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

std::size_t nextChar(std::string_view s, std::size_t i)
{
    ++i;
    while (i < s.size() && isContinuation(static_cast<unsigned char>(s[i])))
        ++i;
    return i;
}

std::size_t priorChar(std::string_view s, std::size_t end)
{
    std::size_t i = end - 1;
    while (i > 0 && isContinuation(static_cast<unsigned char>(s[i])))
        --i;
    return i;
}

// How often the long loops poll the stop check.
constexpr std::uint32_t kPollEvery = 1u << 16;

bool shouldStop(sqlite3_context *ctx)
{
    const auto *stop = static_cast<const SqlStopCheck *>(sqlite3_user_data(ctx));
    return stop != nullptr && *stop && (*stop)();
}

void stopped(sqlite3_context *ctx)
{
    sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
}

std::string_view textOf(sqlite3_value *value)
{
    const auto *p = reinterpret_cast<const char *>(sqlite3_value_text(value));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(value)))
             : std::string_view();
}

std::string_view bytesOf(sqlite3_value *value)
{
    const auto *p = static_cast<const char *>(sqlite3_value_blob(value));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(value)))
             : std::string_view();
}

bool anyNull(int argc, sqlite3_value **argv)
{
    for (int i = 0; i < argc; ++i)
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL)
            return true;
    return false;
}

// The first place of Needle in Hay at or after From (npos: none); linear in their lengths.
std::size_t findIn(std::string_view hay, std::string_view needle, std::size_t from)
{
    if (from > hay.size())
        return std::string_view::npos;
    if (needle.empty())
        return from;
    if (hay.size() - from < needle.size())
        return std::string_view::npos;
    const void *at = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return at ? static_cast<std::size_t>(static_cast<const char *>(at) - hay.data())
              : std::string_view::npos;
}

// A text result built in SQLite's memory, so that it is counted as the statement's.
class ResultText {
public:
    explicit ResultText(sqlite3_context *ctx)
        : ctx_(ctx), limit_(static_cast<std::size_t>(
                         sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1)))
    {
    }
    ~ResultText() { sqlite3_free(data_); }
    ResultText(const ResultText &) = delete;
    ResultText &operator=(const ResultText &) = delete;

    // False, with the function's error set, when the text would pass the length limit or no
    // memory is left.
    bool Append(std::string_view part)
    {
        if (part.size() > limit_ - size_) {
            sqlite3_result_error_toobig(ctx_);
            return false;
        }
        if (size_ + part.size() > capacity_) {
            const std::size_t wanted =
                std::min(limit_, std::max(size_ + part.size(), capacity_ * 2));
            auto *grown = static_cast<char *>(sqlite3_realloc64(data_, wanted + 1));
            if (grown == nullptr) {
                sqlite3_result_error_nomem(ctx_);
                return false;
            }
            data_ = grown;
            capacity_ = wanted;
        }
        if (!part.empty())
            std::memcpy(data_ + size_, part.data(), part.size());
        size_ += part.size();
        return true;
    }

    void Give()
    {
        if (data_ == nullptr) {
            sqlite3_result_text(ctx_, "", 0, SQLITE_STATIC);
            return;
        }
        data_[size_] = '\0';
        sqlite3_result_text64(ctx_, data_, size_, sqlite3_free, SQLITE_UTF8);
        data_ = nullptr;
    }

private:
    sqlite3_context *ctx_;
    std::size_t limit_;
    char *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// instr(X, Y): one more than the characters (bytes, when both are BLOBs) ahead of the first Y
// in X; 0 when there is none.
void instrFunction(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    if (anyNull(argc, argv))
        return;
    if (shouldStop(ctx))
        return stopped(ctx);
    const bool bytes =
        sqlite3_value_type(argv[0]) == SQLITE_BLOB && sqlite3_value_type(argv[1]) == SQLITE_BLOB;
    const std::string_view hay = bytes ? bytesOf(argv[0]) : textOf(argv[0]);
    const std::string_view needle = bytes ? bytesOf(argv[1]) : textOf(argv[1]);
    // A text's match starts where a character does: at its first byte, or at a byte that is no
    // continuation byte. A needle that begins with a continuation byte can therefore match at
    // the first byte alone; any other needle's every match starts a character.
    std::size_t at;
    if (!bytes && !needle.empty() && isContinuation(static_cast<unsigned char>(needle[0])))
        at = hay.substr(0, needle.size()) == needle ? 0 : std::string_view::npos;
    else
        at = findIn(hay, needle, 0);
    if (at == std::string_view::npos) {
        sqlite3_result_int64(ctx, 0);
        return;
    }
    std::int64_t position = 1;
    if (bytes) {
        position += static_cast<std::int64_t>(at);
    } else {
        // Characters start at the first byte and at every later byte that is no continuation
        // byte.
        for (std::size_t i = 0; i < at; ++i) {
            if ((i + 1) % kPollEvery == 0 && shouldStop(ctx))
                return stopped(ctx);
            position += i == 0 || !isContinuation(static_cast<unsigned char>(hay[i])) ? 1 : 0;
        }
    }
    sqlite3_result_int64(ctx, position);
}

// replace(X, Y, Z): X with every Y, from the left and without overlaps, replaced by Z.
void replaceFunction(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    if (anyNull(argc, argv))
        return;
    if (shouldStop(ctx))
        return stopped(ctx);
    const std::string_view text = textOf(argv[0]);
    const std::string_view pattern = textOf(argv[1]);
    const std::string_view with = textOf(argv[2]);
    if (pattern.empty()) {
        sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        return;
    }
    ResultText out(ctx);
    std::size_t from = 0;
    std::uint32_t found = 0;
    for (std::size_t at; (at = findIn(text, pattern, from)) != std::string_view::npos;
         from = at + pattern.size()) {
        if (++found % kPollEvery == 0 && shouldStop(ctx))
            return stopped(ctx);
        if (!out.Append(text.substr(from, at - from)) || !out.Append(with))
            return;
    }
    if (out.Append(text.substr(from)))
        out.Give();
}

// The distinct characters of trim's set. Single bytes are bits of a map; longer characters are
// kept as their places in the set's text, in a table of SQLite's memory (counted as the
// statement's), found by a hash whose seed is the process's own, so that no text can be made to
// collide in it. Its size grows with the distinct characters, never with the set's length.
class CharacterSet {
public:
    explicit CharacterSet(std::string_view chars) : chars_(chars) {}
    ~CharacterSet() { sqlite3_free(slots_); }
    CharacterSet(const CharacterSet &) = delete;
    CharacterSet &operator=(const CharacterSet &) = delete;

    // C is a character of the set's text. False when no memory is left for it.
    bool Add(std::string_view c)
    {
        if (c.size() == 1) {
            bytes_[static_cast<unsigned char>(c[0]) / 64] |=
                std::uint64_t{1} << (static_cast<unsigned char>(c[0]) % 64);
            return true;
        }
        if (Contains(c))
            return true;
        if ((count_ + 1) * 2 > capacity_ && !grow())
            return false;
        place(static_cast<std::uint32_t>(c.data() - chars_.data()));
        ++count_;
        return true;
    }

    bool Contains(std::string_view c) const
    {
        if (c.size() == 1)
            return (bytes_[static_cast<unsigned char>(c[0]) / 64] >>
                    (static_cast<unsigned char>(c[0]) % 64)) &
                   1;
        if (capacity_ == 0)
            return false;
        for (std::size_t i = hash(c) & (capacity_ - 1);; i = (i + 1) & (capacity_ - 1)) {
            if (slots_[i] == 0)
                return false;
            if (characterAt(slots_[i] - 1) == c)
                return true;
        }
    }

private:
    std::string_view characterAt(std::uint32_t offset) const
    {
        return chars_.substr(offset, nextChar(chars_, offset) - offset);
    }

    static std::uint64_t hash(std::string_view c)
    {
        static const std::uint64_t seed = [] {
            std::random_device device;
            return (std::uint64_t{device()} << 32) ^ device();
        }();
        std::uint64_t h = seed ^ 0xcbf29ce484222325u;
        for (char b : c)
            h = (h ^ static_cast<unsigned char>(b)) * 0x100000001b3u;
        return h ^ (h >> 29);
    }

    void place(std::uint32_t offset)
    {
        std::size_t i = hash(characterAt(offset)) & (capacity_ - 1);
        while (slots_[i] != 0)
            i = (i + 1) & (capacity_ - 1);
        slots_[i] = offset + 1;
    }

    bool grow()
    {
        const std::size_t wanted = capacity_ == 0 ? 16 : capacity_ * 2;
        auto *grown =
            static_cast<std::uint32_t *>(sqlite3_malloc64(wanted * sizeof(std::uint32_t)));
        if (grown == nullptr)
            return false;
        std::fill(grown, grown + wanted, 0u);
        std::uint32_t *old = slots_;
        const std::size_t oldCapacity = capacity_;
        slots_ = grown;
        capacity_ = wanted;
        for (std::size_t i = 0; i < oldCapacity; ++i)
            if (old[i] != 0)
                place(old[i] - 1);
        sqlite3_free(old);
        return true;
    }

    std::string_view chars_;
    std::uint64_t bytes_[4] = {};
    std::uint32_t *slots_ = nullptr; // one more than a character's place; 0 for none
    std::size_t capacity_ = 0;       // a power of two, at least twice the characters kept
    std::size_t count_ = 0;
};

// trim(X [, Y]), ltrim and rtrim: X without the characters of Y (spaces without Y) at its
// start, its end or both.
enum TrimSides { kTrimStart = 1, kTrimEnd = 2 };

template <int Sides> void trimFunction(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    if (anyNull(argc, argv))
        return;
    if (shouldStop(ctx))
        return stopped(ctx);
    const std::string_view text = textOf(argv[0]);
    const std::string_view chars = argc < 2 ? std::string_view(" ") : textOf(argv[1]);
    CharacterSet set(chars);
    std::uint32_t steps = 0;
    std::string_view previous;
    for (std::size_t i = 0; i < chars.size(); i = nextChar(chars, i)) {
        if (++steps % kPollEvery == 0 && shouldStop(ctx))
            return stopped(ctx);
        // A character that repeats the one before it is in the set already.
        const std::string_view c = chars.substr(i, nextChar(chars, i) - i);
        if (c == previous)
            continue;
        previous = c;
        if (!set.Add(c)) {
            sqlite3_result_error_nomem(ctx);
            return;
        }
    }
    std::size_t start = 0, end = text.size();
    if (Sides & kTrimStart) {
        while (start < end && set.Contains(text.substr(start, nextChar(text, start) - start))) {
            if (++steps % kPollEvery == 0 && shouldStop(ctx))
                return stopped(ctx);
            start = nextChar(text, start);
        }
    }
    if (Sides & kTrimEnd) {
        while (end > start) {
            if (++steps % kPollEvery == 0 && shouldStop(ctx))
                return stopped(ctx);
            const std::size_t last = std::max(priorChar(text, end), start);
            if (!set.Contains(text.substr(last, end - last)))
                break;
            end = last;
        }
    }
    sqlite3_result_text64(ctx, text.data() + start, end - start, SQLITE_TRANSIENT, SQLITE_UTF8);
}

// printf(F, ...) and format(F, ...): SQLite's own, once the widths and precisions of F are
// known to be within kSqlMaxPrintfPadding together. SQLite pads and repeats one character at a
// time and, past the length limit, goes on counting without writing: a width or precision of
// 2^31 costs seconds within one step of the statement. So each call is first read here (the
// numbers of F and the arguments its stars take, in SQLite's order), and only then run by
// SQLite's printf on a private connection of the statement's own.
struct Printer {
    explicit Printer(const SqlStopCheck *check) : stop(check) {}
    ~Printer()
    {
        for (sqlite3_stmt *call : calls)
            sqlite3_finalize(call);
        sqlite3_close_v2(conn);
    }
    Printer(const Printer &) = delete;
    Printer &operator=(const Printer &) = delete;

    const SqlStopCheck *stop;
    sqlite3 *conn = nullptr;
    std::vector<sqlite3_stmt *> calls; // by the number of arguments: SELECT printf(?1, ...)
};

// The padding and repetitions Format asks of SQLite's printf: every width, and every precision
// but those of the text conversions (s, z, q, Q, w), where it only cuts the text short. Stars
// take the next argument, as SQLite's do; a conversion SQLite does not know ends its reading,
// as it ends SQLite's. Saturates at Limit + 1. Nothing when the run is to stop.
std::optional<std::uint64_t> printfPadding(const SqlStopCheck *stop, std::string_view format,
                                           int argc, sqlite3_value **argv, std::uint64_t limit)
{
    std::uint64_t total = 0;
    int next = 1; // the argument the next star or conversion takes
    auto add = [&](std::uint64_t n) {
        total = std::min(total + std::min(n, limit + 1), limit + 1);
    };
    std::uint32_t steps = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (++steps % kPollEvery == 0 && stop != nullptr && *stop && (*stop)())
            return std::nullopt;
        if (format[i] != '%')
            continue;
        std::uint64_t width = 0, precision = 0;
        bool inPrecision = false;
        std::size_t j = i + 1;
        for (; j < format.size(); ++j) {
            const char c = format[j];
            if (c >= '0' && c <= '9') {
                std::uint64_t &n = inPrecision ? precision : width;
                n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(c - '0'),
                                            limit + 1);
            } else if (c == '*') {
                // SQLite takes the star's argument as an int: its magnitude counts.
                const auto v = next < argc ? static_cast<std::int32_t>(static_cast<std::uint32_t>(
                                                 sqlite3_value_int64(argv[next])))
                                           : 0;
                ++next;
                std::uint64_t &n = inPrecision ? precision : width;
                n = std::min<std::uint64_t>(
                    n + static_cast<std::uint64_t>(v < 0 ? -static_cast<std::int64_t>(v) : v),
                    limit + 1);
            } else if (c == '.') {
                inPrecision = true;
            } else if (std::strchr("-+ #!,l", c) == nullptr) {
                break;
            }
        }
        if (j >= format.size())
            break;
        const char type = format[j];
        i = j;
        if (type == '%' || type == 'n') {
            add(width);
            continue;
        }
        if (std::strchr("diufeEgGxXoszqQwcp", type) == nullptr)
            break; // SQLite writes nothing from here on
        ++next;
        add(width);
        if (std::strchr("szqQw", type) == nullptr)
            add(precision);
    }
    return total;
}

void printfFunction(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    auto &printer = *static_cast<Printer *>(sqlite3_user_data(ctx));
    const SqlStopCheck *stop = printer.stop;
    if (stop != nullptr && *stop && (*stop)())
        return stopped(ctx);
    if (argc < 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL)
        return; // NULL, as SQLite's
    const std::optional<std::uint64_t> padding =
        printfPadding(stop, textOf(argv[0]), argc, argv, kSqlMaxPrintfPadding);
    if (!padding)
        return stopped(ctx);
    if (*padding > kSqlMaxPrintfPadding) {
        sqlite3_result_error(ctx,
                             ("the widths and precisions of printf and format may come to " +
                              std::to_string(kSqlMaxPrintfPadding) + " at most")
                                 .c_str(),
                             -1);
        sqlite3_result_error_code(ctx, SQLITE_TOOBIG);
        return;
    }
    sqlite3 *caller = sqlite3_context_db_handle(ctx);
    if (printer.conn == nullptr) {
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
        if (sqlite3_open_v2(":memory:", &printer.conn, flags, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(printer.conn);
            printer.conn = nullptr;
            sqlite3_result_error_nomem(ctx);
            return;
        }
        printer.calls.assign(
            static_cast<std::size_t>(sqlite3_limit(caller, SQLITE_LIMIT_FUNCTION_ARG, -1)) + 1,
            nullptr);
    }
    if (static_cast<std::size_t>(argc) >= printer.calls.size()) {
        sqlite3_result_error(ctx, "too many arguments on function printf", -1);
        return;
    }
    sqlite3_stmt *&call = printer.calls[static_cast<std::size_t>(argc)];
    if (call == nullptr) {
        std::string sql = "SELECT printf(";
        for (int i = 1; i <= argc; ++i)
            sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
        sql += ")";
        if (sqlite3_prepare_v2(printer.conn, sql.c_str(), -1, &call, nullptr) != SQLITE_OK) {
            call = nullptr;
            sqlite3_result_error_nomem(ctx);
            return;
        }
    }
    // The caller's run may take shorter values than the last one did.
    sqlite3_limit(printer.conn, SQLITE_LIMIT_LENGTH,
                  sqlite3_limit(caller, SQLITE_LIMIT_LENGTH, -1));
    int rc = SQLITE_OK;
    for (int i = 0; i < argc && rc == SQLITE_OK; ++i)
        rc = sqlite3_bind_value(call, i + 1, argv[i]);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(call);
    // SQLite's printf answers NULL for a text longer than it may make (or memory it did not
    // get): that is no value of the statement's, but its failure.
    if (rc == SQLITE_ROW && sqlite3_column_type(call, 0) == SQLITE_NULL) {
        if (stop != nullptr && *stop && (*stop)())
            stopped(ctx);
        else
            sqlite3_result_error_toobig(ctx);
    } else if (rc == SQLITE_ROW)
        sqlite3_result_value(ctx, sqlite3_column_value(call, 0));
    else if ((rc & 0xFF) == SQLITE_NOMEM)
        sqlite3_result_error_nomem(ctx);
    else if ((rc & 0xFF) == SQLITE_TOOBIG)
        sqlite3_result_error_toobig(ctx);
    else
        sqlite3_result_error(ctx, sqlite3_errmsg(printer.conn), -1);
    // The copies of the arguments go at once.
    sqlite3_reset(call);
    sqlite3_clear_bindings(call);
}

// X LIKE P [ESCAPE E], called as like(P, X [, E]).
void likeFunction(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    if (anyNull(argc, argv))
        return;
    if (sqlite3_value_type(argv[0]) == SQLITE_BLOB || sqlite3_value_type(argv[1]) == SQLITE_BLOB) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    if (shouldStop(ctx))
        return stopped(ctx);
    const std::string_view pattern = textOf(argv[0]);
    const std::string_view text = textOf(argv[1]);
    const int limit =
        sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
    if (pattern.size() > static_cast<std::size_t>(limit)) {
        sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
        return;
    }
    std::string_view escape;
    if (argc == 3) {
        escape = textOf(argv[2]);
        if (escape.empty() || nextChar(escape, 0) != escape.size()) {
            sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
            return;
        }
    }
    // The pattern's elements: '%', '_', a character to match (an escaped one included), or an
    // escape character with nothing after it, which matches nothing.
    enum class Kind { Any, One, Literal, Broken };
    struct Element {
        Kind kind;
        std::string_view literal;
    };
    std::vector<Element> elements;
    for (std::size_t p = 0; p < pattern.size();) {
        const std::size_t after = nextChar(pattern, p);
        const std::string_view c = pattern.substr(p, after - p);
        if (!escape.empty() && c == escape) {
            if (after >= pattern.size()) {
                elements.push_back({Kind::Broken, {}});
                break;
            }
            const std::size_t end = nextChar(pattern, after);
            elements.push_back({Kind::Literal, pattern.substr(after, end - after)});
            p = end;
            continue;
        }
        elements.push_back({c == "%" ? Kind::Any : c == "_" ? Kind::One : Kind::Literal, c});
        p = after;
    }
    auto matches = [](const Element &e, std::string_view c) {
        if (e.kind == Kind::One)
            return true;
        if (e.kind != Kind::Literal || e.literal.size() != c.size())
            return false;
        return c.size() == 1 ? foldAscii(e.literal[0]) == foldAscii(c[0]) : e.literal == c;
    };
    // From the left, each '%' first matching as little as it can; on a mismatch the last '%'
    // takes one more character. A later '%' makes every choice of an earlier one final.
    const std::size_t count = elements.size();
    constexpr std::size_t kNoStar = static_cast<std::size_t>(-1);
    std::size_t p = 0, t = 0;
    std::size_t starP = kNoStar, starT = 0;
    std::uint32_t steps = 0;
    while (t < text.size()) {
        if (++steps % kPollEvery == 0 && shouldStop(ctx))
            return stopped(ctx);
        if (p < count) {
            if (elements[p].kind == Kind::Any) {
                starP = ++p;
                starT = t;
                continue;
            }
            const std::size_t after =
                static_cast<unsigned char>(text[t]) < 0x80 ? t + 1 : nextChar(text, t);
            if (matches(elements[p], text.substr(t, after - t))) {
                ++p;
                t = after;
                continue;
            }
        }
        if (starP == kNoStar) {
            sqlite3_result_int(ctx, 0);
            return;
        }
        starT = nextChar(text, starT);
        t = starT;
        p = starP;
    }
    while (p < count && elements[p].kind == Kind::Any)
        ++p;
    sqlite3_result_int(ctx, p == count ? 1 : 0);
}

// The NOCASE collation: the bytes compared with 'A' to 'Z' folded to 'a' to 'z', then the
// shorter first. SQLite compares without a step between two comparisons, however long the
// texts and however many (a sort of many rows is one step): ours looks at the run's stop check
// every few megabytes it compares, and while the run is to stop takes every text as equal, so
// that the sort or the search it serves ends at once, and the run with it (a run that was
// stopped fails, whatever it made of such comparisons).
struct NoCase {
    const SqlStopCheck *stop;
    std::size_t sinceLook = 0;
    bool stopped = false; // the last look said stop: look again at every comparison
};

bool mustStop(const SqlStopCheck *stop)
{
    return stop != nullptr && *stop && (*stop)();
}

constexpr std::size_t kNoCaseLookEvery = std::size_t{4} << 20;

int noCaseCompare(void *self, int length1, const void *text1, int length2, const void *text2)
{
    auto &c = *static_cast<NoCase *>(self);
    const auto *a = static_cast<const unsigned char *>(text1);
    const auto *b = static_cast<const unsigned char *>(text2);
    const std::size_t n = static_cast<std::size_t>(std::max(0, std::min(length1, length2)));
    auto fold = [](unsigned char ch) {
        return ch >= 'A' && ch <= 'Z' ? static_cast<unsigned char>(ch - 'A' + 'a') : ch;
    };
    // Bytes that are the same are the same folded: eight at a time.
    auto sameEight = [&](std::size_t at) {
        std::uint64_t x = 0, y = 0;
        std::memcpy(&x, a + at, 8);
        std::memcpy(&y, b + at, 8);
        return x == y;
    };
    // Many short texts count too: a sort of millions of them compares for long as well.
    c.sinceLook += 16;
    for (std::size_t at = 0;;) {
        if (c.stopped || c.sinceLook >= kNoCaseLookEvery) {
            c.sinceLook = 0;
            c.stopped = mustStop(c.stop);
            if (c.stopped)
                return 0;
        }
        if (at >= n)
            return length1 - length2;
        const std::size_t end = std::min(n, at + (kNoCaseLookEvery - c.sinceLook));
        c.sinceLook += end - at;
        while (at < end) {
            while (at + 8 <= end && sameEight(at))
                at += 8;
            for (const std::size_t upTo = std::min(end, at + 8); at < upTo; ++at)
                if (fold(a[at]) != fold(b[at]))
                    return fold(a[at]) < fold(b[at]) ? -1 : 1;
        }
    }
}

// The RTRIM collation: the texts without their trailing spaces, compared byte by byte as BINARY
// compares them, the shorter first. SQLite's walks the spaces back one byte at a time within
// the step of the sort or the search it serves: ours looks at the run's stop check as NOCASE
// does, and takes every two texts as equal while it says stop.
struct Rtrim {
    const SqlStopCheck *stop;
    std::size_t sinceLook = 0;
    bool stopped = false; // the last look said stop: look again at every comparison

    // Counts Bytes more of work; True when the run is to stop.
    bool Stop(std::size_t bytes)
    {
        sinceLook += bytes;
        if (stopped || sinceLook >= kNoCaseLookEvery) {
            sinceLook = 0;
            stopped = mustStop(stop);
        }
        return stopped;
    }
};

int rtrimCompare(void *self, int length1, const void *text1, int length2, const void *text2)
{
    auto &c = *static_cast<Rtrim *>(self);
    constexpr std::size_t kPiece = std::size_t{64} << 10;
    if (c.Stop(16))
        return 0;
    // The length of P without its trailing spaces; nothing when the run is to stop.
    auto trimmed = [&c](const void *text, int length) -> std::optional<std::size_t> {
        const auto *p = static_cast<const unsigned char *>(text);
        std::size_t n = static_cast<std::size_t>(std::max(0, length));
        while (n > 0 && p[n - 1] == ' ') {
            const std::size_t end = n > kPiece ? n - kPiece : 0;
            while (n > end && p[n - 1] == ' ')
                --n;
            if (c.Stop(kPiece))
                return std::nullopt;
        }
        return n;
    };
    const std::optional<std::size_t> n1 = trimmed(text1, length1);
    const std::optional<std::size_t> n2 = n1 ? trimmed(text2, length2) : std::nullopt;
    if (!n1 || !n2)
        return 0;
    const auto *a = static_cast<const unsigned char *>(text1);
    const auto *b = static_cast<const unsigned char *>(text2);
    const std::size_t n = std::min(*n1, *n2);
    for (std::size_t at = 0; at < n; at += kPiece) {
        const std::size_t piece = std::min(kPiece, n - at);
        if (const int order = std::memcmp(a + at, b + at, piece); order != 0)
            return order;
        if (c.Stop(piece))
            return 0;
    }
    return *n1 < *n2 ? -1 : *n1 > *n2 ? 1 : 0;
}

} // namespace

bool IsOfferedSqlFunction(std::string_view name)
{
    return std::any_of(std::begin(kOffered), std::end(kOffered),
                       [&](std::string_view offered) { return SameAsciiText(offered, name); });
}

bool RegisterSqlFunctions(sqlite3 *conn, const SqlStopCheck *stop)
{
    void *data = const_cast<SqlStopCheck *>(stop);
    using Function = void (*)(sqlite3_context *, int, sqlite3_value **);
    struct Entry {
        const char *name;
        int args;
        Function function;
    };
    const Entry entries[] = {
        {"instr", 2, instrFunction},
        {"replace", 3, replaceFunction},
        {"trim", 1, trimFunction<kTrimStart | kTrimEnd>},
        {"trim", 2, trimFunction<kTrimStart | kTrimEnd>},
        {"ltrim", 1, trimFunction<kTrimStart>},
        {"ltrim", 2, trimFunction<kTrimStart>},
        {"rtrim", 1, trimFunction<kTrimEnd>},
        {"rtrim", 2, trimFunction<kTrimEnd>},
        {"like", 2, likeFunction},
        {"like", 3, likeFunction},
    };
    for (const Entry &e : entries)
        if (sqlite3_create_function_v2(conn, e.name, e.args, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                       data, e.function, nullptr, nullptr, nullptr) != SQLITE_OK)
            return false;
    // SQLite does not call the collation's destructor when the registration fails.
    auto *noCase = new NoCase{stop};
    if (sqlite3_create_collation_v2(conn, "NOCASE", SQLITE_UTF8, noCase, noCaseCompare,
                                    [](void *p) { delete static_cast<NoCase *>(p); }) !=
        SQLITE_OK) {
        delete noCase;
        return false;
    }
    auto *rtrim = new Rtrim{stop};
    if (sqlite3_create_collation_v2(conn, "RTRIM", SQLITE_UTF8, rtrim, rtrimCompare,
                                    [](void *p) { delete static_cast<Rtrim *>(p); }) != SQLITE_OK) {
        delete rtrim;
        return false;
    }
    // printf and format share one printer, which goes with the connection (with printf's
    // registration, which SQLite also drops when it fails).
    auto *printer = new Printer(stop);
    if (sqlite3_create_function_v2(conn, "format", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, printer,
                                   printfFunction, nullptr, nullptr, nullptr) != SQLITE_OK) {
        delete printer;
        return false;
    }
    return sqlite3_create_function_v2(
               conn, "printf", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, printer, printfFunction,
               nullptr, nullptr, [](void *p) { delete static_cast<Printer *>(p); }) == SQLITE_OK;
}

} // namespace sk2server
