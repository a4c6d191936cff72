// Compact copying: JSON text read and written again without building a document, members
// with left-out keys dropped at any depth.
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_scanner.h"

namespace vornet {
namespace {

using json_detail::kMaxDepth;
using json_detail::plainRunLength;
using json_detail::Scanner;

// Writes the compact text of the document as it reads it, leaving out the members whose keys
// `leaveOut_` accepts; no document is built. It walks the text exactly as Parser does, so it
// accepts and refuses the same texts, with the same messages at the same offsets.
class CompactCopier : public Scanner {
public:
    // The compact text is never longer than the text it comes from (every escape the writer
    // produces is at most as long as the one it read, and white space goes), so the output
    // takes room for the whole input once and is written through a cursor.
    CompactCopier(std::string_view text, std::string& out, bool (*leaveOut)(std::string_view))
        : Scanner(text), out_(out), leaveOut_(leaveOut) {
        const std::size_t start = out_.size();
        out_.resize(start + text.size());
        cursor_ = out_.data() + start;
    }
    ~CompactCopier() { out_.resize(static_cast<std::size_t>(cursor_ - out_.data())); }
    CompactCopier(const CompactCopier&) = delete;
    CompactCopier& operator=(const CompactCopier&) = delete;

    bool copyDocument() {
        skipWhitespace();
        if (!copyValue(0, true)) return false;
        skipWhitespace();
        if (pos_ != n_) return fail("trailing characters");
        return true;
    }

private:
    std::string& out_;
    char* cursor_ = nullptr;
    bool (*leaveOut_)(std::string_view);
    std::string scratch_;  // an unescaped string; never needed across a nested value
    std::string escaped_;  // its text as the writer gives it

    void put(char c) { *cursor_++ = c; }
    void put(const char* text, std::size_t length) {
        std::memcpy(cursor_, text, length);
        cursor_ += length;
    }

    // `emit` is false inside a member that is left out: the value is only checked.
    bool copyValue(int depth, bool emit) {
        if (!enterValue(depth)) return false;
        switch (p_[pos_]) {
            case '{':
                return copyObject(depth, emit);
            case '[':
                return copyArray(depth, emit);
            case '"': {
                std::string_view text;
                bool verbatim = false;
                if (!readString(text, verbatim)) return false;
                if (emit) writeString(text, verbatim);
                return true;
            }
            default:
                break;
        }
        const std::size_t start = pos_;
        if (startsWith("true", 4)) {
            pos_ += 4;
        } else if (startsWith("false", 5)) {
            pos_ += 5;
        } else if (startsWith("null", 4)) {
            pos_ += 4;
        } else if (!scanNumber()) {
            return false;
        }
        // Literals and numbers are written as they stand.
        if (emit) put(p_ + start, pos_ - start);
        return true;
    }

    // pos_ is on the opening quote. `text` is the unescaped content; `verbatim` tells that the
    // string held no escape, so that its text between the quotes is already what the writer
    // would give.
    bool readString(std::string_view& text, bool& verbatim) {
        const std::size_t start = pos_ + 1;
        const std::size_t run = plainRunLength(p_ + start, n_ - start);
        if (start + run < n_ && p_[start + run] == '"') {
            text = std::string_view(p_ + start, run);
            verbatim = true;
            pos_ = start + run + 1;
            return true;
        }
        scratch_.clear();
        if (!parseString(scratch_)) return false;
        text = scratch_;
        verbatim = false;
        return true;
    }

    void writeString(std::string_view text, bool verbatim) {
        if (!verbatim) {
            escaped_.clear();
            appendJsonString(escaped_, text);
            // Never longer than the escaped text it was read from; checked all the same, as
            // the one place where the output is not a byte-for-byte part of the input.
            const std::size_t used = static_cast<std::size_t>(cursor_ - out_.data());
            if (out_.size() - used < escaped_.size()) {
                out_.resize(used + escaped_.size() + (n_ - pos_));
                cursor_ = out_.data() + used;
            }
            put(escaped_.data(), escaped_.size());
            return;
        }
        put('"');
        put(text.data(), text.size());
        put('"');
    }

    bool copyArray(int depth, bool emit) {
        if (emit) put('[');
        if (!closesAtOnce(']')) {
            for (bool more = true, first = true; more; first = false) {
                skipWhitespace();
                if (emit && !first) put(',');
                if (!copyValue(depth + 1, emit)) return false;
                if (!nextOrClose(']', more, "expected , or ]")) return false;
            }
        }
        if (emit) put(']');
        return true;
    }

    bool copyObject(int depth, bool emit) {
        if (emit) put('{');
        if (!closesAtOnce('}')) {
            bool wroteMember = false;
            for (bool more = true; more;) {
                skipWhitespace();
                if (pos_ >= n_ || p_[pos_] != '"') return fail("expected key");
                std::string_view key;
                bool verbatim = false;
                if (!readString(key, verbatim)) return false;
                const bool keep = emit && !leaveOut_(key);
                if (keep) {
                    if (wroteMember) put(',');
                    writeString(key, verbatim);
                    put(':');
                    wroteMember = true;
                }
                if (!expectColon()) return false;
                if (!copyValue(depth + 1, keep)) return false;
                if (!nextOrClose('}', more, "expected , or }")) return false;
            }
        }
        if (emit) put('}');
        return true;
    }
};

}  // namespace

bool appendCompactJson(std::string& out, std::string_view text, bool (*leaveOut)(std::string_view key),
                       std::string* error) {
    std::string message;
    {
        CompactCopier copier(text, out, leaveOut);
        if (copier.copyDocument()) return true;
        message = copier.errorText();
    }
    if (error) *error = std::move(message);
    return false;
}

}  // namespace vornet
