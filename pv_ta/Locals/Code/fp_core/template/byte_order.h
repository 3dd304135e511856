// Little-endian packing and bounded cursors for the template stream.
#pragma once

#include <cstdint>
#include <cstring>

namespace fp_stream {

inline void putU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t getU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Appends to a buffer whose size the caller has checked beforehand.
class Writer {
public:
    explicit Writer(uint8_t* start) : _start(start), _p(start) {}
    void byte(uint8_t b) { *_p++ = b; }
    void u32(uint32_t v) {
        putU32(_p, v);
        _p += 4;
    }
    void scalar(uint8_t tag, uint32_t v) {
        byte(tag);
        u32(v);
    }
    void bytes(const void* src, uint32_t n) {
        if (n > 0) {
            std::memcpy(_p, src, n);
            _p += n;
        }
    }
    void string(uint8_t tag, const void* src, uint32_t n) {
        byte(tag);
        u32(n);
        bytes(src, n);
    }
    // Opens a container: returns the offset of its length field.
    uint32_t open(uint8_t tag) {
        byte(tag);
        const uint32_t at = offset();
        u32(0);
        return at;
    }
    void close(uint32_t lengthAt) { putU32(_start + lengthAt, offset() - lengthAt - 4); }
    uint32_t offset() const { return static_cast<uint32_t>(_p - _start); }
    uint8_t* position() const { return _p; }
    uint8_t* start() const { return _start; }

private:
    uint8_t* _start;
    uint8_t* _p;
};

// Reads inside [p, end); every read says whether the bytes were there.
class Reader {
public:
    Reader(const uint8_t* p, const uint8_t* end) : _p(p), _end(end) {}
    bool atEnd() const { return _p >= _end; }
    uint32_t left() const { return static_cast<uint32_t>(_end - _p); }
    bool byte(uint8_t* b) {
        if (left() < 1) return false;
        *b = *_p++;
        return true;
    }
    bool u32(uint32_t* v) {
        if (left() < 4) return false;
        *v = getU32(_p);
        _p += 4;
        return true;
    }
    // A length-prefixed block: returns a reader over it and moves past it.
    bool block(Reader* inner) {
        uint32_t n = 0;
        if (!u32(&n) || n > left()) return false;
        *inner = Reader(_p, _p + n);
        _p += n;
        return true;
    }
    const uint8_t* position() const { return _p; }

private:
    const uint8_t* _p;
    const uint8_t* _end;
};

}  // namespace fp_stream
