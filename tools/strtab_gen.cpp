// Build tool: turns string-table text sources into "STR0" blobs, either one raw blob or a C++
// source that compiles every table into the program's resources under its file's base name.
//
//   strtab_gen --blob OUT.bin TABLE.txt
//   strtab_gen --cpp OUT.cpp TABLE.txt...
//
// A source has one line per string: the decimal id, a TAB, the text in UTF-8. Ids ascend
// strictly. Anything else is refused with "file:line: error: ..." and exit status 1.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Source problems get their own exception type, but main catches every std::exception and reports
// it the same way.
struct SourceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Length in the blob is text.size(), a count of UTF-16 code units, not bytes.
struct Entry {
    std::uint32_t id;
    std::u16string text;
};

// A line of 0 stands for the whole file, so the message drops the number: "a.txt: error: read
// error" against "a.txt:3: error: duplicate id 5".
[[noreturn]] void fail(const std::string &file, std::size_t line, const std::string &what)
{
    std::ostringstream message;
    message << file;
    if (line > 0)
        message << ':' << line;
    message << ": error: " << what;
    throw SourceError(message.str());
}

// Strict UTF-8 to UTF-16: overlong forms, surrogates and values above U+10FFFF are refused.
bool utf8ToUtf16(const std::string &in, std::u16string &out)
{
    for (std::size_t i = 0; i < in.size();) {
        auto lead = static_cast<unsigned char>(in[i]);
        std::size_t length;
        char32_t cp;
        char32_t minimum;
        // A continuation byte (0x80 to 0xBF) or a byte of 0xF8 or above in lead position matches
        // no branch and is refused.
        if (lead < 0x80) {
            length = 1, cp = lead, minimum = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, cp = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, cp = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, cp = lead & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        // A sequence cut off by the end of the string is refused before any of its continuation
        // bytes are read.
        if (in.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(in[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            // For C3 A9 the lead leaves 0x03, and (0x03 << 6) | 0x29 gives U+00E9, which meets the
            // two-byte minimum of 0x80.
            cp = (cp << 6) | (next & 0x3F);
        }
        // An overlong C0 80 decodes to 0, which is below the two-byte minimum, so it is refused.
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            // U+1F600 becomes 0xF600 here, giving the high unit 0xD800 + 0x3D = 0xD83D and the low
            // unit 0xDC00 + 0x200 = 0xDE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
        i += length;
    }
    return true;
}

std::vector<Entry> readSource(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(path, 0, "cannot read the file");
    std::vector<Entry> entries;
    std::string line;
    std::size_t lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // CRLF sources are read like LF sources; only one trailing CR is removed.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // An empty line has no TAB and is refused. A second TAB inside the text is later refused
        // as a control character.
        std::size_t tab = line.find('\t');
        if (tab == std::string::npos)
            fail(path, lineNo, "expected <id> TAB <text>");
        std::string idText = line.substr(0, tab);
        // At most ten digits keeps stoull far from overflow; a value such as 9999999999 passes
        // here and is then caught by the 32-bit check. Leading zeros are accepted.
        if (idText.empty() || idText.size() > 10 ||
            idText.find_first_not_of("0123456789") != std::string::npos)
            fail(path, lineNo, "the id must be a decimal number");
        std::uint64_t id = std::stoull(idText);
        if (id > 0xFFFFFFFFull)
            fail(path, lineNo, "the id " + idText + " does not fit in 32 bits");
        // Equality is tested before the ordering test, so a repeated id gets its own message
        // instead of the "not above" one.
        if (!entries.empty() && id == entries.back().id)
            fail(path, lineNo, "duplicate id " + idText);
        if (!entries.empty() && id < entries.back().id)
            fail(path, lineNo,
                 "id " + idText + " is not above the previous id " +
                     std::to_string(entries.back().id));
        std::string text = line.substr(tab + 1);
        // Only bytes below 0x20 and the byte 0x7F are refused here; bytes of 0x80 and above are
        // left for the UTF-8 check.
        for (char c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                fail(path, lineNo, "control character in the text");
        Entry entry{static_cast<std::uint32_t>(id), {}};
        if (!utf8ToUtf16(text, entry.text))
            fail(path, lineNo, "the text is not valid UTF-8");
        entries.push_back(std::move(entry));
    }
    // getline stops with failbit at the end of the file, so only badbit means the read itself
    // failed.
    if (in.bad())
        fail(path, 0, "read error");
    return entries;
}

// Bytes are written little-endian: 0x01020304 comes out as 04 03 02 01.
void put32(std::vector<std::uint8_t> &out, std::uint64_t value, const std::string &path)
{
    if (value > 0xFFFFFFFFull)
        fail(path, 0, "the table does not fit the 32-bit layout");
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// "STR0", Count, the index {Id, Offset, Length} and the UTF-16LE texts back to back.
std::vector<std::uint8_t> encode(const std::vector<Entry> &entries, const std::string &path)
{
    std::vector<std::uint8_t> out = {'S', 'T', 'R', '0'};
    put32(out, entries.size(), path);
    // The texts start after the 8-byte head and the 12-byte index entries. With two entries the
    // first text is at 32; if that text has 3 units, the second is at 38, because the offset is in
    // bytes and the length is in units.
    std::uint64_t offset = 8 + 12 * std::uint64_t{entries.size()};
    for (const Entry &entry : entries) {
        put32(out, entry.id, path);
        put32(out, offset, path);
        put32(out, entry.text.size(), path);
        offset += 2 * std::uint64_t{entry.text.size()};
    }
    // The texts follow in index order with no terminators, so each one is found only through its
    // Offset and Length.
    for (const Entry &entry : entries) {
        for (char16_t unit : entry.text) {
            out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            out.push_back(static_cast<std::uint8_t>(unit >> 8));
        }
    }
    return out;
}

std::string tableName(const std::string &path)
{
    // "res/Errors.txt" gives "Errors", which becomes both the resource name and the array kErrors.
    // The k prefix keeps a name with a leading digit a valid identifier.
    std::string name = std::filesystem::path(path).stem().string();
    if (name.empty() ||
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
        fail(path, 0, "the file name must be a resource name (letters, digits, _)");
    return name;
}

void writeFile(const std::string &path, const std::string &bytes)
{
    std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            fail(path, 0, "cannot write the output");
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error)
        fail(path, 0, "cannot write the output: " + error.message());
}

std::string cppSource(const std::vector<std::string> &sources)
{
    std::ostringstream cpp;
    cpp << "// The program's string tables, generated by strtab_gen from Lib/SK2/resources.\n"
           "#include <cstdint>\n#include <mutex>\n\n#include \"sksrmgr.h\"\n"
           "#include \"win/Resources.h\"\n\nnamespace {\n";
    std::vector<std::string> names;
    for (const std::string &path : sources) {
        std::string name = tableName(path);
        // Two sources with the same stem would register the same resource name and define the same
        // array, so the second one is refused.
        for (const std::string &seen : names)
            if (seen == name)
                fail(path, 0, "table " + name + " is given twice");
        names.push_back(name);
        std::vector<std::uint8_t> blob = encode(readSource(path), path);
        cpp << "\nconst std::uint8_t k" << name << "[" << blob.size() << "] = {";
        for (std::size_t i = 0; i < blob.size(); ++i) {
            // Sixteen bytes go on each line, and every byte keeps a trailing comma, which an
            // initializer list allows.
            cpp << (i % 16 == 0 ? "\n    " : " ");
            // "0xFF," is five characters plus the NUL, which fits in eight.
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X,", blob[i]);
            cpp << hex;
        }
        cpp << "\n};\n";
    }
    // call_once makes repeated calls to skRegisterStringTableResources add each table only once.
    cpp << "\n} // namespace\n\nvoid skRegisterStringTableResources()\n{\n"
           "    static std::once_flag once;\n    std::call_once(once, [] {\n";
    for (const std::string &name : names)
        cpp << "        HInstance()->AddStatic(\"" << name << "\", k" << name << ");\n";
    cpp << "    });\n}\n";
    return cpp.str();
}

int usage()
{
    std::cerr << "usage: strtab_gen --blob OUT.bin TABLE.txt\n"
                 "       strtab_gen --cpp OUT.cpp TABLE.txt...\n";
    // Exit status 2 marks bad arguments, apart from the 1 that main returns for a refused source
    // or a failed write.
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Three arguments are the minimum for either mode. --blob takes exactly one table, while --cpp
    // takes one or more; any other combination prints the usage text.
    if (args.size() < 3)
        return usage();
    try {
        std::vector<std::string> sources(args.begin() + 2, args.end());
        if (args[0] == "--blob" && sources.size() == 1) {
            std::vector<std::uint8_t> blob = encode(readSource(sources[0]), sources[0]);
            writeFile(args[1], std::string(blob.begin(), blob.end()));
        } else if (args[0] == "--cpp") {
            writeFile(args[1], cppSource(sources));
        } else {
            return usage();
        }
    } catch (const std::exception &e) {
        // SourceError messages already begin with the file and line, so they print as "strtab_gen:
        // a.txt:3: error: ...".
        std::cerr << "strtab_gen: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
