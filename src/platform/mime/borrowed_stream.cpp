/*
 * Gives GMime a stream type whose reads copy straight out of memory the caller owns. GMime calls
 * the functions here through the class table filled in by classInit, and they share the position
 * and bounds in the parent struct. Positions and bounds are offsets from the start of the whole
 * buffer, even in a substream. A substream points at the same bytes, and borrowedBytes hands out
 * the bounded part without a copy.
 */
#include "platform/mime/borrowed_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillmar::mime {
namespace {

// parent must stay the first member: GObject and self() treat a pointer to it as a pointer to the
// whole struct.
struct BorrowedStream {
    GMimeStream parent;
    const char* data;
    gint64 size;
};

struct BorrowedStreamClass {
    GMimeStreamClass parent_class;
};

GType borrowedStreamType();

BorrowedStream* self(GMimeStream* s) { return reinterpret_cast<BorrowedStream*>(s); }

// A bound_end of -1 means the stream has no end bound, so the buffer's size is the end.
gint64 endOf(GMimeStream* s) { return s->bound_end != -1 ? s->bound_end : self(s)->size; }

// Gives fewer bytes than asked near the end, and 0 at or past it.
ssize_t streamRead(GMimeStream* s, char* buf, size_t len) {
    const gint64 n = std::min<gint64>(endOf(s) - s->position, gint64(len));
    if (n <= 0) return 0;
    std::memcpy(buf, self(s)->data + s->position, size_t(n));
    s->position += n;
    return ssize_t(n);
}

ssize_t streamWrite(GMimeStream*, const char*, size_t) {
    errno = EBADF;
    return -1;
}

int streamFlush(GMimeStream*) { return 0; }
// Nothing to release, as the bytes belong to the caller.
int streamClose(GMimeStream*) { return 0; }
gboolean streamEos(GMimeStream* s) { return s->position >= endOf(s); }

int streamReset(GMimeStream* s) {
    s->position = s->bound_start;
    return 0;
}

// SET counts from the start bound, but the result is a buffer offset: with bounds 100 to 200,
// offset 10 gives 110. Seeking exactly to the end is allowed; a target outside the bounds fails
// and leaves the position alone.
gint64 streamSeek(GMimeStream* s, gint64 offset, GMimeSeekWhence whence) {
    gint64 target = 0;
    switch (whence) {
        case GMIME_STREAM_SEEK_SET: target = s->bound_start + offset; break;
        case GMIME_STREAM_SEEK_CUR: target = s->position + offset; break;
        case GMIME_STREAM_SEEK_END: target = endOf(s) + offset; break;
    }
    if (target < s->bound_start || target > endOf(s)) {
        errno = EINVAL;
        return -1;
    }
    s->position = target;
    return target;
}

gint64 streamTell(GMimeStream* s) { return s->position; }
gint64 streamLength(GMimeStream* s) { return endOf(s) - s->bound_start; }

// start and end are buffer offsets as well, so the data pointer is passed on unshifted.
GMimeStream* streamSubstream(GMimeStream* s, gint64 start, gint64 end) {
    auto* sub = static_cast<BorrowedStream*>(g_object_new(borrowedStreamType(), nullptr));
    sub->data = self(s)->data;
    sub->size = self(s)->size;
    g_mime_stream_construct(&sub->parent, start, end);
    return &sub->parent;
}

void classInit(gpointer klass, gpointer) {
    auto* c = static_cast<GMimeStreamClass*>(klass);
    c->read = streamRead;
    c->write = streamWrite;
    c->flush = streamFlush;
    c->close = streamClose;
    c->eos = streamEos;
    c->reset = streamReset;
    c->seek = streamSeek;
    c->tell = streamTell;
    c->length = streamLength;
    c->substream = streamSubstream;
}

// The static local registers the type once, on first use, even when several threads arrive
// together.
GType borrowedStreamType() {
    static const GType type = [] {
        GTypeInfo info{};
        info.class_size = sizeof(BorrowedStreamClass);
        info.class_init = classInit;
        info.instance_size = sizeof(BorrowedStream);
        return g_type_register_static(GMIME_TYPE_STREAM, "QuillmarBorrowedStream", &info, GTypeFlags(0));
    }();
    return type;
}

}  // namespace

GMimeStream* borrowedStream(std::string_view bytes) {
    auto* s = static_cast<BorrowedStream*>(g_object_new(borrowedStreamType(), nullptr));
    s->data = bytes.data();
    s->size = gint64(bytes.size());
    g_mime_stream_construct(&s->parent, 0, -1);
    return &s->parent;
}

// No value means some other kind of stream, while an empty view means one of these with nothing
// between its bounds. The end is cut to the buffer: size 100 with bounds 40 to 150 gives the 60
// bytes from 40.
std::optional<std::string_view> borrowedBytes(GMimeStream* stream) {
    if (stream == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(stream, borrowedStreamType())) return std::nullopt;
    const gint64 start = std::max<gint64>(stream->bound_start, 0);
    const gint64 end = std::min(endOf(stream), self(stream)->size);
    if (end <= start) return std::string_view();
    return std::string_view(self(stream)->data + start, size_t(end - start));
}

}  // namespace quillmar::mime
