/*
 * Turns registry-export text into a list of name and value pairs, and such a list back into text.
 * Parser first cuts the whole text into numbered lines, then reads them one entry at a time; any
 * form it doesn't know throws RegistryError, so a bad line yields no partial result. An entry is
 * normally one line, but a hex list may run over several, so the methods share a current line
 * index that the list reader moves on. The writer picks for each value a form the parser accepts,
 * so a change to either side must be matched in the other.
 */
#include "platform/linux/system/RegFile.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/Errors.h"

namespace platform::posix {

namespace {

using Values = std::vector<std::pair<std::string, RegValue>>;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Folds only A to Z, whatever the locale; bytes above 0x7F stay as they are, so accented letters
// in different case remain different names.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = Lower(c);
    return out;
}

bool SameName(std::string_view a, std::string_view b)
{
    // The length test comes first because std::equal is given no end for b and would read past it
    // if b were shorter.
    return a.size() == b.size() &&
        std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && SameName(s.substr(0, prefix.size()), prefix);
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// One physical line of the file and its 1-based number.
struct Line {
    std::string_view text;
    std::size_t number;
};

// Holds views into the text and a reference to the file name, not copies, so both must outlive the
// parser. ParseValuesReg meets this by building and using it within one expression.
class Parser {
public:
    Parser(const std::string& text, const std::string& fileName) : fileName_(fileName)
    {
        std::string_view rest(text);
        // A byte-order mark is what editors on the other side tend to leave.
        if (rest.substr(0, 3) == "\xEF\xBB\xBF")
            rest.remove_prefix(3);
        std::size_t number = 1;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            // With no newline left, end is npos and substr takes the remainder, so a last line
            // without a newline still counts. Text that ends in a newline adds no empty line after
            // it.
            std::string_view line = rest.substr(0, end);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            lines_.push_back({line, number++});
            if (end == std::string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
    }

    Values Parse()
    {
        Values values;
        // Position of each name (lowered) in `values`: a file of many names
        // must not cost a scan of all earlier ones per line.
        std::unordered_map<std::string, std::size_t> positions;
        bool seenContent = false;
        for (index_ = 0; index_ < lines_.size(); ++index_) {
            const std::string_view line = Trim(lines_[index_].text);
            if (line.empty() || line.front() == ';')
                continue;
            // The header is optional and is accepted only as the first line that is neither blank
            // nor a comment, in exactly this spelling. Further down the same text would go to
            // ParseEntry and fail.
            if (!seenContent && (line == "Windows Registry Editor Version 5.00" || line == "REGEDIT4")) {
                seenContent = true;
                continue;
            }
            seenContent = true;
            // Only the brackets are checked. The key's name is not kept, and the entries under
            // each key line go into the same list.
            if (line.front() == '[') {
                if (line.back() != ']')
                    Fail(lines_[index_].number, "key line without a closing ']'");
                continue;
            }
            // May move index_ forward over continuation lines, so the loop's own increment then
            // lands on the first line after the entry.
            auto value = ParseEntry(line);
            // try_emplace leaves an existing position alone. With "Size", "Other", "SIZE" the
            // third finds position 0: the value there is replaced, while the spelling "Size" and
            // the order stay.
            const auto [at, added] = positions.try_emplace(Lowered(value.first), values.size());
            if (added)
                values.push_back(std::move(value));
            else
                values[at->second].second = std::move(value.second);
        }
        return values;
    }

private:
    // Being noreturn lets the parsing methods end in a call to it without a return value.
    [[noreturn]] void Fail(std::size_t line, const std::string& what) const
    {
        throw RegistryError(fileName_ + ":" + std::to_string(line) + ": " + what);
    }

    // A quoted text starting at s[pos] == '"'; pos ends after the closing quote.
    std::string Quoted(std::string_view s, std::size_t& pos, std::size_t line) const
    {
        std::string out;
        ++pos;
        while (pos < s.size()) {
            const char c = s[pos++];
            if (c == '"')
                return out;
            if (c == '\\') {
                if (pos >= s.size())
                    break;
                // Only an escaped quote or backslash is accepted, the two that QuoteText produces;
                // any other escape is an error rather than being passed through.
                const char e = s[pos++];
                if (e != '"' && e != '\\')
                    Fail(line, std::string("unknown escape '\\") + e + "'");
                out.push_back(e);
            } else {
                out.push_back(c);
            }
        }
        Fail(line, "quoted text without a closing quote");
    }

    std::pair<std::string, RegValue> ParseEntry(std::string_view line)
    {
        // Taken before HexList can move index_, so errors about the value as a whole name the line
        // where the entry starts.
        const std::size_t number = lines_[index_].number;
        std::string name;
        std::size_t pos = 0;
        // '@' leaves the name empty, and so does a quoted empty name, so both mean the same value.
        // FormatValuesReg writes it as '@'.
        if (line.front() == '@') {
            pos = 1;
        } else if (line.front() == '"') {
            name = Quoted(line, pos, number);
        } else {
            Fail(number, "expected a quoted value name or '@'");
        }
        // Blanks are not skipped on either side of '='. One before it fails here, and one after it
        // leaves data starting with a blank, which matches none of the forms below.
        if (pos >= line.size() || line[pos] != '=')
            Fail(number, "expected '=' after the value name");
        ++pos;
        std::string_view data = line.substr(pos);

        RegValue value;
        if (!data.empty() && data.front() == '"') {
            std::size_t at = 0;
            value.type = RegType::String;
            value.data = Quoted(data, at, number);
            if (!Trim(data.substr(at)).empty())
                Fail(number, "unexpected text after the quoted value");
            return {std::move(name), std::move(value)};
        }
        if (StartsWithNoCase(data, "dword:")) {
            // At most 8 digits fit the 32 bits of v, so the shifts below lose nothing. Fewer
            // digits are read as if zeros stood in front: "dword:1f" is 0x0000001f.
            const std::string_view digits = Trim(data.substr(6));
            if (digits.empty() || digits.size() > 8)
                Fail(number, "a dword needs 1 to 8 hexadecimal digits");
            std::uint32_t v = 0;
            for (char c : digits) {
                const int d = HexDigit(c);
                if (d < 0)
                    Fail(number, "bad hexadecimal digit in dword");
                v = (v << 4) | static_cast<std::uint32_t>(d);
            }
            value.type = RegType::DWord;
            // Stored lowest byte first whatever the machine's own order: dword:0000012c becomes
            // the bytes 2c 01 00 00.
            for (int i = 0; i < 4; ++i)
                value.data.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
            return {std::move(name), std::move(value)};
        }
        if (StartsWithNoCase(data, "hex")) {
            std::size_t at = 3;
            int typeCode = 3; // plain hex: binary
            if (at < data.size() && data[at] == '(') {
                const auto close = data.find(')', at);
                if (close == std::string_view::npos || close == at + 1 || close - at - 1 > 8)
                    Fail(number, "bad value type in hex(..)");
                std::uint32_t code = 0;
                for (char c : data.substr(at + 1, close - at - 1)) {
                    const int d = HexDigit(c);
                    if (d < 0)
                        Fail(number, "bad value type in hex(..)");
                    code = (code << 4) | static_cast<std::uint32_t>(d);
                }
                // The type code is itself hexadecimal, up to 8 digits. Codes above 0xFF become -1,
                // which falls to the default case and is refused like other unknown types.
                typeCode = code > 0xFF ? -1 : static_cast<int>(code);
                at = close + 1;
            }
            if (at >= data.size() || data[at] != ':')
                Fail(number, "expected ':' after hex");
            const std::string bytes = HexList(data.substr(at + 1));
            switch (typeCode) {
            case 1:
                value.type = RegType::String;
                value.data = FromUtf16(bytes, number);
                break;
            case 2:
                value.type = RegType::ExpandString;
                value.data = FromUtf16(bytes, number);
                break;
            case 3:
                value.type = RegType::Binary;
                value.data = bytes;
                break;
            case 4:
                value.type = RegType::DWord;
                // Taken as given, whatever the number of bytes; FormatValuesReg uses this form for
                // a DWord that is not 4 bytes long.
                value.data = bytes;
                break;
            case 7:
                value.type = RegType::MultiString;
                value.data = FromUtf16(bytes, number);
                break;
            default: Fail(number, "unsupported value type");
            }
            return {std::move(name), std::move(value)};
        }
        Fail(number, "unrecognised value");
    }

    // Reads a comma-separated byte list beginning with `first`, taking in
    // continuation lines (a line ending in '\'). index_ moves to the last
    // line the list used.
    std::string HexList(std::string_view first)
    {
        std::string bytes;
        std::string_view segment = first;
        for (;;) {
            const std::size_t number = lines_[index_].number;
            segment = Trim(segment);
            // The '\' is looked for after trimming, so blanks behind it don't matter. It is then
            // cut off, and the second Trim removes blanks that stood before it.
            const bool continues = !segment.empty() && segment.back() == '\\';
            if (continues)
                segment.remove_suffix(1);
            // Items are separated by commas; one before the '\' is normal.
            std::size_t pos = 0;
            segment = Trim(segment);
            while (pos < segment.size()) {
                auto comma = segment.find(',', pos);
                const bool last = comma == std::string_view::npos;
                const std::string_view item = Trim(segment.substr(pos, last ? std::string_view::npos : comma - pos));
                if (item.empty() || item.size() > 2)
                    Fail(number, "bad byte in hex list");
                int v = 0;
                for (char c : item) {
                    const int d = HexDigit(c);
                    if (d < 0)
                        Fail(number, "bad byte in hex list");
                    v = v * 16 + d;
                }
                bytes.push_back(static_cast<char>(v));
                if (last)
                    break;
                // After "01,02,\" pos reaches the end of the segment and the loop stops, ready for
                // the next line. Without the '\' the same trailing comma is an error. An empty
                // segment skips the loop, so "hex:" gives no bytes.
                pos = comma + 1;
                if (pos == segment.size() && !continues)
                    Fail(number, "hex list ends with a comma");
            }
            if (!continues)
                return bytes;
            if (index_ + 1 >= lines_.size())
                Fail(number, "hex list continues past the end of the file");
            // The next line is taken raw: blank lines and comments are not skipped here. A blank
            // one has no '\' and so ends the list.
            ++index_;
            segment = lines_[index_].text;
        }
    }

    // UTF-16LE to single-byte text; a character beyond 0xFF becomes '?'.
    std::string FromUtf16(const std::string& bytes, std::size_t line) const
    {
        if (bytes.size() % 2 != 0)
            Fail(line, "UTF-16 text with an odd number of bytes");
        std::string out;
        for (std::size_t i = 0; i < bytes.size(); i += 2) {
            // Low byte first. The casts keep a byte such as E9 from being sign-extended where char
            // is signed, which would spoil the upper bits of the unit.
            const unsigned unit =
                static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
            // A high surrogate followed by a low one is skipped as a pair, so 3D D8 00 DE gives
            // one '?' and not two. An unpaired surrogate gives a '?' of its own.
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
                const unsigned next =
                    static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
                if (next >= 0xDC00 && next <= 0xDFFF)
                    i += 2; // one character in two units
            }
            out.push_back(unit > 0xFF ? '?' : static_cast<char>(unit));
        }
        return out;
    }

    const std::string& fileName_;
    std::vector<Line> lines_;
    // Index in lines_ of the line being read; advanced by both Parse and HexList.
    std::size_t index_ = 0;
};

std::string QuoteText(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string HexBytes(const std::string& bytes)
{
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Breaks the line after each 25 bytes with a comma, a '\' and an indent of two blanks,
        // which HexList trims when it reads the list back.
        if (i > 0)
            out += (i % 25 == 0) ? ",\\\n  " : ",";
        // Made unsigned before the shift, since a negative char would index in front of kDigits.
        const auto b = static_cast<unsigned char>(bytes[i]);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// Widens each byte to one unit with a zero high byte, the inverse of FromUtf16 for all 256 byte
// values. No terminating zero is added here, and none is removed there.
std::string ToUtf16(const std::string& text)
{
    std::string out;
    for (char c : text) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

} // namespace

Values ParseValuesReg(const std::string& text, const std::string& fileName) { return Parser(text, fileName).Parse(); }

std::string FormatValuesReg(const Values& values)
{
    std::string out;
    for (const auto& [name, value] : values) {
        // Names have only the quoted form, with no hex alternative, and the parser splits the text
        // at line breaks before it looks at quotes.
        if (name.find('\n') != std::string::npos)
            throw RegistryError("A value name holding a line break cannot be stored");
        out += name.empty() ? std::string("@") : QuoteText(name);
        out += '=';
        switch (value.type) {
        case RegType::String:
            // Zeros and line breaks do not survive the quoted form.
            if (value.data.find_first_of(std::string("\0\n\r", 3)) == std::string::npos)
                out += QuoteText(value.data);
            else
                out += "hex(1):" + HexBytes(ToUtf16(value.data));
            break;
        case RegType::ExpandString: out += "hex(2):" + HexBytes(ToUtf16(value.data)); break;
        case RegType::MultiString: out += "hex(7):" + HexBytes(ToUtf16(value.data)); break;
        case RegType::DWord:
            if (value.data.size() == 4) {
                // Room for 8 digits and the terminating zero.
                char digits[9];
                std::uint32_t v = 0;
                // Goes from the last byte to the first to undo the parser's order: 2c 01 00 00
                // becomes 0x0000012c.
                for (int i = 3; i >= 0; --i)
                    v = (v << 8) | static_cast<unsigned char>(value.data[static_cast<std::size_t>(i)]);
                std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(v));
                out += "dword:";
                out += digits;
            } else {
                out += "hex(4):" + HexBytes(value.data);
            }
            break;
        case RegType::Binary: out += "hex:" + HexBytes(value.data); break;
        }
        out += '\n';
    }
    return out;
}

} // namespace platform::posix
