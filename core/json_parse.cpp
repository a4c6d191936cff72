// The parser that builds a document from JSON text.
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_scanner.h"

namespace vornet {
namespace {

using json_detail::kMaxDepth;
using json_detail::Scanner;

// Builds the document. Elements and members are gathered on stacks shared by every depth and
// moved into one exactly sized block when their container closes, so a document holds no
// growth slack.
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
    std::vector<JsonValue> elements_;
    std::vector<JsonMember> members_;
    std::string text_;

    bool parseValue(JsonValue& out, int depth) {
        if (!enterValue(depth)) return false;
        switch (p_[pos_]) {
            case '{':
                return parseObject(out, depth);
            case '[':
                return parseArray(out, depth);
            case '"':
                text_.clear();
                if (!parseString(text_)) return false;
                out = JsonValue(std::string_view(text_));
                return true;
            default:
                break;
        }
        if (startsWith("true", 4)) {
            pos_ += 4;
            out = JsonValue(true);
            return true;
        }
        if (startsWith("false", 5)) {
            pos_ += 5;
            out = JsonValue(false);
            return true;
        }
        if (startsWith("null", 4)) {
            pos_ += 4;
            out = JsonValue();
            return true;
        }
        const std::size_t start = pos_;
        if (!scanNumber()) return false;
        out = JsonValue::numberText(std::string_view(p_ + start, pos_ - start));
        return true;
    }

    bool parseArray(JsonValue& out, int depth) {
        out = JsonValue::array();
        if (closesAtOnce(']')) return true;
        const std::size_t first = elements_.size();
        for (bool more = true; more;) {
            skipWhitespace();
            JsonValue element;
            if (!parseValue(element, depth + 1)) return false;
            elements_.push_back(std::move(element));
            if (!nextOrClose(']', more, "expected , or ]")) return false;
        }
        std::vector<JsonValue>& block = out.mutableArray();
        block.reserve(elements_.size() - first);
        block.insert(block.end(), std::make_move_iterator(elements_.begin() + static_cast<std::ptrdiff_t>(first)),
                     std::make_move_iterator(elements_.end()));
        elements_.resize(first);
        return true;
    }

    bool parseObject(JsonValue& out, int depth) {
        out = JsonValue::object();
        if (closesAtOnce('}')) return true;
        const std::size_t first = members_.size();
        for (bool more = true; more;) {
            skipWhitespace();
            if (pos_ >= n_ || p_[pos_] != '"') return fail("expected key");
            JsonMember member;
            if (!parseString(member.key)) return false;
            if (!expectColon()) return false;
            if (!parseValue(member.value, depth + 1)) return false;
            members_.push_back(std::move(member));
            if (!nextOrClose('}', more, "expected , or }")) return false;
        }
        std::vector<JsonMember>& block = out.mutableObject();
        block.reserve(members_.size() - first);
        block.insert(block.end(), std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(first)),
                     std::make_move_iterator(members_.end()));
        members_.resize(first);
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
