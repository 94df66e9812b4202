/*
 * Turns a request body, held in memory or in a file, into form values and uploaded files, then
 * appends the pairs of the query string. Request::form picks the parser by content type; for
 * multipart it wraps the body in a Source, from which MultipartReader pulls 64 KiB at a time into
 * one buffer. The reader's steps share that buffer and each leaves it where the next one starts:
 * skipPreamble and readPart stop just past a delimiter, afterDelimiter at the head of a part. File
 * parts that outgrow the memory limit move from the PartSink to a temporary file registered with
 * the Request.
 */
#include "platform/ascii.h"
#include "platform/http/request.h"
#include "platform/http/tempfile.h"
#include "platform/http/wire.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace quillmar::http {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxPartHeader = 16 * 1024;

struct MediaType {
    std::string type;                           // lower case
    std::map<std::string, std::string> params;  // names lower case
};

// `type/sub; name=value; name="quoted value"`.
MediaType parseMediaType(std::string_view v) {
    MediaType mt;
    size_t semi = v.find(';');
    // Without a semicolon semi is npos, so substr takes the whole text as the type and the
    // parameter loop does not run.
    mt.type = asciiLower(trimOWS(v.substr(0, semi)));
    size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
    while (i < v.size()) {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
        size_t eq = v.find('=', i);
        if (eq == std::string_view::npos) break;
        std::string name = asciiLower(trimOWS(v.substr(i, eq - i)));
        i = eq + 1;
        std::string value;
        if (i < v.size() && v[i] == '"') {
            ++i;
            while (i < v.size() && v[i] != '"') {
                // A backslash makes the next character literal, so `a\"b` in quotes yields a"b and
                // the inner quote does not end the value.
                if (v[i] == '\\' && i + 1 < v.size()) ++i;
                value.push_back(v[i++]);
            }
            // Steps over the closing quote. If the quote was missing, i ends one past the size,
            // which the loop conditions tolerate.
            ++i;
        } else {
            size_t end = v.find(';', i);
            value = std::string(trimOWS(v.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
            i = end == std::string_view::npos ? v.size() : end;
        }
        // emplace does not overwrite, so the first of two parameters with the same name wins.
        mt.params.emplace(std::move(name), std::move(value));
    }
    return mt;
}

// filename*=UTF-8''na%20me
std::string extendedValue(std::string_view v) {
    size_t q = v.find("''");
    if (q == std::string_view::npos) return std::string(v);
    auto decoded = decodePath(v.substr(q + 2));
    return decoded ? *decoded : std::string(v);
}

class Source {
public:
    virtual ~Source() = default;
    // Appends up to n bytes; 0 at the end.
    virtual Result<size_t> read(std::string& into, size_t n) = 0;
};

// Reads from a view, so the string behind it must outlive the source.
class MemorySource : public Source {
public:
    explicit MemorySource(std::string_view s) : rest_(s) {}
    Result<size_t> read(std::string& into, size_t n) override {
        n = std::min(n, rest_.size());
        into.append(rest_.data(), n);
        rest_.remove_prefix(n);
        return n;
    }

private:
    std::string_view rest_;
};

// Takes over the open FILE and closes it on destruction.
class FileSource : public Source {
public:
    explicit FileSource(std::FILE* f) : f_(f) {}
    ~FileSource() override {
        if (f_) std::fclose(f_);
    }
    Result<size_t> read(std::string& into, size_t n) override {
        size_t old = into.size();
        // Grows the string first so that fread can write straight into it, then cuts it back to
        // what arrived.
        into.resize(old + n);
        size_t got = std::fread(into.data() + old, 1, n, f_);
        into.resize(old + got);
        // A read of 0 bytes means either the end or an error; ferror tells them apart, so a failed
        // read is not taken for the end of the body.
        if (got == 0 && std::ferror(f_)) return fail("read request body: " + std::string(std::strerror(errno)));
        return got;
    }

private:
    std::FILE* f_;
};

// Collects one part's content. While spill is not open the bytes are in data; once it is open they
// are in the file and data is empty. size counts both.
struct PartSink {
    bool isFile = false;
    std::string data;
    TempFile spill;
    std::uint64_t size = 0;
};

// Streams the body so that a large upload need not fit in memory. The delimiter includes the line
// break before the dashes, so that break is not counted as part content. Source, limits and owner
// are held by reference and must outlive the reader.
class MultipartReader {
public:
    MultipartReader(Source& src, std::string_view boundary, const FormLimits& limits, const Request& owner)
        : src_(src), delim_("\r\n--" + std::string(boundary)), limits_(limits), owner_(owner) {}

    // Parts are added to form as they are completed, so after a failure it may hold some of them;
    // Request::form then returns the error and drops it.
    Result<void> run(Form& form) {
        // The first delimiter may stand at the very start, without the line
        // break before it.
        buf_ = "\r\n";
        if (auto r = skipPreamble(); !r) return r;
        while (true) {
            QM_TRY_ASSIGN(auto more, afterDelimiter());
            if (!more) return {};
            if (auto r = readPart(form); !r) return r;
        }
    }

private:
    // Reads until the buffer holds at least want bytes; false means the body ended first.
    Result<bool> fill(size_t want) {
        while (buf_.size() < want) {
            QM_TRY_ASSIGN(auto n, src_.read(buf_, kChunk));
            if (n == 0) return false;
        }
        return true;
    }

    Result<bool> more() {
        QM_TRY_ASSIGN(auto n, src_.read(buf_, kChunk));
        return n > 0;
    }

    Result<void> skipPreamble() {
        while (true) {
            size_t p = buf_.find(delim_);
            if (p != std::string::npos) {
                buf_.erase(0, p + delim_.size());
                return {};
            }
            // Drops preamble bytes but keeps one less than a delimiter, since a delimiter may be
            // split across two reads. With a 6-byte delimiter and 10 buffered bytes, 5 go and 5
            // stay.
            if (buf_.size() >= delim_.size()) buf_.erase(0, buf_.size() - (delim_.size() - 1));
            QM_TRY_ASSIGN(auto m, more());
            if (!m) return fail("multipart: no parts");
        }
    }

    // After a delimiter: "--" ends the body, else the line ends and a part follows.
    Result<bool> afterDelimiter() {
        // The two bytes after the delimiter may not have been read yet, and both are needed to
        // recognise the closing dashes.
        QM_TRY_ASSIGN(auto ok, fill(2));
        if (!ok) return fail("multipart: unexpected end of body");
        if (buf_.compare(0, 2, "--") == 0) return false;
        while (true) {
            size_t eol = buf_.find("\r\n");
            if (eol != std::string::npos) {
                // Spaces and tabs may pad the delimiter line; other text there is an error.
                if (trimOWS(std::string_view(buf_).substr(0, eol)).size() != 0)
                    return fail("multipart: bad delimiter line");
                buf_.erase(0, eol + 2);
                return true;
            }
            if (buf_.size() > 1024) return fail("multipart: bad delimiter line");
            QM_TRY_ASSIGN(auto m, more());
            if (!m) return fail("multipart: unexpected end of body");
        }
    }

    Result<void> readPart(Form& form) {
        size_t end;
        while (true) {
            // A line break right away means a part without header lines. The search for a blank
            // line would miss this case and run on into the content.
            if (buf_.compare(0, 2, "\r\n") == 0) {
                end = 0;
                break;
            }
            end = buf_.find("\r\n\r\n");
            if (end != std::string::npos) {
                // Keeps the last header line's own break in the head, leaving the blank line's two
                // bytes for the erase below. For "A: b" and a blank line, end goes from 4 to 6 and
                // 8 bytes are erased.
                end += 2;
                break;
            }
            if (buf_.size() > kMaxPartHeader) return fail("multipart: part header too large");
            QM_TRY_ASSIGN(auto m, more());
            if (!m) return fail("multipart: unexpected end of body");
        }
        std::string name, fileName, contentType;
        bool hasFileName = false;
        std::string_view head(buf_.data(), end);
        while (!head.empty()) {
            size_t eol = head.find("\r\n");
            std::string_view line = head.substr(0, eol);
            head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string key = asciiLower(trimOWS(line.substr(0, colon)));
            std::string_view value = trimOWS(line.substr(colon + 1));
            if (key == "content-disposition") {
                auto mt = parseMediaType(value);
                // Indexing creates an empty entry when the parameter is absent, so an unnamed part
                // is kept under an empty name.
                name = mt.params["name"];
                // The extended form wins over the plain one. Either being present, even with an
                // empty value, makes the part a file.
                if (auto it = mt.params.find("filename*"); it != mt.params.end()) {
                    fileName = extendedValue(it->second);
                    hasFileName = true;
                } else if (auto f = mt.params.find("filename"); f != mt.params.end()) {
                    fileName = f->second;
                    hasFileName = true;
                }
            } else if (key == "content-type") {
                contentType = std::string(value);
            }
        }
        // head points into buf_, so the erase has to wait until the header values have been copied
        // out.
        buf_.erase(0, end + 2);
        // Browsers send only the base name; older ones the whole client path.
        if (auto slash = fileName.find_last_of("/\\"); slash != std::string::npos) fileName.erase(0, slash + 1);

        PartSink sink;
        sink.isFile = hasFileName;
        while (true) {
            size_t p = buf_.find(delim_);
            if (p != std::string::npos) {
                if (auto r = emit(sink, std::string_view(buf_).substr(0, p)); !r) return r;
                buf_.erase(0, p + delim_.size());
                break;
            }
            // Everything but a tail that could begin the delimiter is content.
            if (buf_.size() >= delim_.size()) {
                // With a 6-byte delimiter and 20 buffered bytes, 15 are emitted and 5 kept, as
                // those 5 could be the start of a delimiter completed by the next read. The view
                // passed to emit refers to buf_, so the erase comes after it.
                size_t safe = buf_.size() - (delim_.size() - 1);
                if (auto r = emit(sink, std::string_view(buf_).substr(0, safe)); !r) return r;
                buf_.erase(0, safe);
            }
            QM_TRY_ASSIGN(auto m, more());
            if (!m) return fail("multipart: unexpected end of body");
        }

        if (!sink.isFile) {
            form.values.emplace_back(std::move(name), std::move(sink.data));
            return {};
        }
        FormFile f;
        f.field = std::move(name);
        f.fileName = std::move(fileName);
        f.contentType = contentType.empty() ? "application/octet-stream" : std::move(contentType);
        f.size = sink.size;
        // An open spill file means the content left memory; the form then carries the path,
        // otherwise the bytes themselves. FormFile::read tells the two apart by an empty path.
        if (sink.spill.open()) {
            sink.spill.close();
            f.spillPath = sink.spill.path();
        } else {
            f.data = std::move(sink.data);
        }
        form.files.push_back(std::move(f));
        return {};
    }

    // Appends bytes to the part. With maxMemoryBytes at 100, a file chunk of 60 stays in memory; a
    // further 50 makes 110, so the file is created, the 60 are written first and then the 50.
    // Parts that are not files stay in memory.
    Result<void> emit(PartSink& sink, std::string_view bytes) {
        if (bytes.empty()) return {};
        sink.size += bytes.size();
        if (!sink.isFile || (!sink.spill.open() && sink.size <= limits_.maxMemoryBytes)) {
            sink.data.append(bytes);
            return {};
        }
        if (!sink.spill.open()) {
            auto f = TempFile::create(limits_.tempDir, "qm-form-");
            if (!f) return failWith("multipart: ", f.error());
            sink.spill = std::move(*f);
            // Registered before the first write, so the file is still removed with the request if
            // writing fails.
            owner_.ownTempFile(sink.spill.path());
            if (auto r = sink.spill.write(sink.data); !r) return failWith("multipart: ", r.error());
            sink.data.clear();
            // clear alone keeps the allocation; this asks for the memory back now that the bytes
            // are on disk.
            sink.data.shrink_to_fit();
        }
        if (auto r = sink.spill.write(bytes); !r) return failWith("multipart: ", r.error());
        return {};
    }

    Source& src_;
    std::string delim_;
    const FormLimits& limits_;
    const Request& owner_;
    std::string buf_;
};

}  // namespace

Result<Form> Request::form(FormLimits limits) const {
    Form form;
    auto mt = parseMediaType(header("Content-Type"));
    if (mt.type == "application/x-www-form-urlencoded") {
        QM_TRY_ASSIGN(auto text, bodyText());
        form.values = parseQuery(text);
    } else if (mt.type == "multipart/form-data") {
        auto b = mt.params.find("boundary");
        if (b == mt.params.end() || b->second.empty()) return fail("multipart: no boundary");
        Result<void> r;
        if (bodyFile.empty()) {
            MemorySource src(body);
            r = MultipartReader(src, b->second, limits, *this).run(form);
        } else {
            std::FILE* f = std::fopen(bodyFile.c_str(), "rb");
            if (!f) return fail("read request body: " + std::string(std::strerror(errno)));
            // Closes f when this block ends, also when the reader fails.
            FileSource src(f);
            r = MultipartReader(src, b->second, limits, *this).run(form);
        }
        if (!r) return std::unexpected(r.error());
    }
    // Query pairs follow the body's, so Form::value prefers a body field over a query parameter of
    // the same name. With other content types they are the only values.
    for (auto& kv : parseQuery(rawQuery)) form.values.push_back(std::move(kv));
    return form;
}

}  // namespace quillmar::http
