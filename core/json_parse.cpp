// The parser that builds a document from JSON text.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_scanner.h"

namespace vornet {
namespace {

using json_detail::kMaxDepth;
using json_detail::Scanner;

// Builds the document.
class Parser : public Scanner {
public:
    explicit Parser(std::string_view text) : Scanner(text) {}

    bool parseDocument(JsonValue& out) {
        skipWhitespace();
        if (!parseValue(out, 0)) return false;
        skipWhitespace();
        if (pos_ != n_) return fail("trailing characters");
        return true;
    }

private:
    bool parseValue(JsonValue& out, int depth) {
        if (!enterValue(depth)) return false;
        switch (p_[pos_]) {
            case '{':
                return parseObject(out, depth);
            case '[':
                return parseArray(out, depth);
            case '"':
                out.kind = JsonKind::String;
                return parseString(out.text);
            default:
                break;
        }
        if (startsWith("true", 4)) {
            pos_ += 4;
            out.kind = JsonKind::Bool;
            out.boolean = true;
            return true;
        }
        if (startsWith("false", 5)) {
            pos_ += 5;
            out.kind = JsonKind::Bool;
            out.boolean = false;
            return true;
        }
        if (startsWith("null", 4)) {
            pos_ += 4;
            out.kind = JsonKind::Null;
            return true;
        }
        const std::size_t start = pos_;
        if (!scanNumber()) return false;
        out.kind = JsonKind::Number;
        out.text.assign(p_ + start, pos_ - start);
        return true;
    }

    bool parseArray(JsonValue& out, int depth) {
        out.kind = JsonKind::Array;
        if (closesAtOnce(']')) return true;
        for (bool more = true; more;) {
            skipWhitespace();
            out.elements.emplace_back();
            if (!parseValue(out.elements.back(), depth + 1)) return false;
            if (!nextOrClose(']', more, "expected , or ]")) return false;
        }
        return true;
    }

    bool parseObject(JsonValue& out, int depth) {
        out.kind = JsonKind::Object;
        if (closesAtOnce('}')) return true;
        for (bool more = true; more;) {
            skipWhitespace();
            if (pos_ >= n_ || p_[pos_] != '"') return fail("expected key");
            out.members.emplace_back();
            JsonMember& member = out.members.back();
            if (!parseString(member.key)) return false;
            if (!expectColon()) return false;
            if (!parseValue(member.value, depth + 1)) return false;
            if (!nextOrClose('}', more, "expected , or }")) return false;
        }
        return true;
    }
};

}  // namespace

std::optional<JsonValue> parseJson(std::string_view text, std::string* error) {
    Parser parser(text);
    std::optional<JsonValue> result(std::in_place);
    if (parser.parseDocument(*result)) return result;
    if (error) *error = parser.errorText();
    return std::nullopt;
}

}  // namespace vornet
