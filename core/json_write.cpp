// The writer: compact JSON text of a document, and JSON strings.
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_scanner.h"

namespace vornet {

using json_detail::plainRunLength;

void appendJsonString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    const char* p = s.data();
    std::size_t n = s.size();
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < n; ++i) {
        i += plainRunLength(p + i, n - i);
        if (i >= n) break;
        unsigned char c = static_cast<unsigned char>(p[i]);
        out.append(p + runStart, i - runStart);
        runStart = i + 1;
        switch (c) {
            case '"':
                out.append("\\\"", 2);
                break;
            case '\\':
                out.append("\\\\", 2);
                break;
            case '\b':
                out.append("\\b", 2);
                break;
            case '\t':
                out.append("\\t", 2);
                break;
            case '\n':
                out.append("\\n", 2);
                break;
            case '\f':
                out.append("\\f", 2);
                break;
            case '\r':
                out.append("\\r", 2);
                break;
            default: {
                char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.append(esc, 6);
            }
        }
    }
    out.append(p + runStart, n - runStart);
    out.push_back('"');
}

void appendJson(std::string& out, const JsonValue& value) {
    switch (value.kind()) {
        case JsonKind::Null:
            out.append("null", 4);
            return;
        case JsonKind::Bool:
            if (value.boolean())
                out.append("true", 4);
            else
                out.append("false", 5);
            return;
        case JsonKind::Number:
            out.append(value.text());
            return;
        case JsonKind::String:
            appendJsonString(out, value.text());
            return;
        case JsonKind::Array: {
            out.push_back('[');
            bool first = true;
            for (const JsonValue& e : value.asArray()) {
                if (!first) out.push_back(',');
                first = false;
                appendJson(out, e);
            }
            out.push_back(']');
            return;
        }
        case JsonKind::Object: {
            out.push_back('{');
            bool first = true;
            for (const JsonMember& m : value.asObject()) {
                if (!first) out.push_back(',');
                first = false;
                appendJsonString(out, m.key);
                out.push_back(':');
                appendJson(out, m.value);
            }
            out.push_back('}');
            return;
        }
    }
}

std::string writeJson(const JsonValue& value) {
    std::string out;
    appendJson(out, value);
    return out;
}

}  // namespace vornet
