// basalt: the runtime every velmora program links.
//
// One gate (`raw_syscall`, the image's only `syscall` instruction), one thin
// wrapper per kernel call, the console formatting functions and the panic.
// Wrappers return the kernel's raw 64-bit result; callers judge it with one
// unsigned comparison. Nothing here allocates or keeps state.
#pragma once

namespace basalt {

using u8 = unsigned char;
using u16 = unsigned short;
using u32 = unsigned int;
using u64 = unsigned long;
using usize = decltype(sizeof 0);

static_assert(sizeof(u16) == 2 && sizeof(u32) == 4 && sizeof(u64) == 8);

// ---------------------------------------------------------------- results

// Results from 0xFFFFFFFFFFFFFFF0 up are error codes; every other value is a
// success value. Every error code is larger than any buffer capacity, so a
// range test "1 <= r <= capacity" rejects errors as well.
// The codes and their meanings are the shared list errors.def.
#define ERROR_CODE(name, value, meaning) inline constexpr u64 name = u64(value);
#include "errors.def"
#undef ERROR_CODE
inline constexpr u64 ERR_BAND_START = ~u64{15};  // -16

constexpr bool is_error(u64 result) { return result >= ERR_BAND_START; }

// Call numbers, from the shared list calls.def (the comments below say what
// each wrapper returns).
enum class Call : u64 {
#define CALL(number, name, kind, a0, a1, a2) name = number,
#include "calls.def"
#undef CALL
};

// ---------------------------------------------------------------- the gate

// rax = number, rdi/rsi/rdx = arguments, result in rax. Never call it from a
// program: use the wrapper of the call.
u64 raw_syscall(u64 number, u64 a0, u64 a1, u64 a2);

// ---------------------------------------------------------------- panic

// Writes "RING3-PANIC\n" and exits with status 101. Every failed run-time
// check ends here.
[[noreturn]] void panic();

// ---------------------------------------------------------------- checked arithmetic

// Counters and sums trap on overflow unless the code says it wraps.
constexpr u64 checked_add(u64 a, u64 b) {
  u64 r;
  if (__builtin_add_overflow(a, b, &r)) panic();
  return r;
}
constexpr u64 checked_sub(u64 a, u64 b) {
  u64 r;
  if (__builtin_sub_overflow(a, b, &r)) panic();
  return r;
}
constexpr u64 checked_mul(u64 a, u64 b) {
  u64 r;
  if (__builtin_mul_overflow(a, b, &r)) panic();
  return r;
}
constexpr u32 checked_add32(u32 a, u32 b) {
  u32 r;
  if (__builtin_add_overflow(a, b, &r)) panic();
  return r;
}
constexpr u32 checked_sub32(u32 a, u32 b) {
  u32 r;
  if (__builtin_sub_overflow(a, b, &r)) panic();
  return r;
}

// Where a value is meant to wrap modulo 2^64, say so.
constexpr u64 wrapping_add(u64 a, u64 b) { return a + b; }
constexpr u64 wrapping_mul(u64 a, u64 b) { return a * b; }

// ---------------------------------------------------------------- byte views

namespace detail {
template <typename A, typename B>
inline constexpr bool same = false;
template <typename A>
inline constexpr bool same<A, A> = true;
}  // namespace detail

// A bounds-checked view of T. Indexing, slicing and copying check their
// bounds and panic when violated; the slice check cannot itself wrap.
template <typename T>
class View {
 public:
  constexpr View() = default;
  constexpr View(T* data, u64 size) : data_(data), size_(size) {}
  template <usize N>
  constexpr View(T (&array)[N]) : data_(array), size_(N) {}
  // A mutable view reads as a const one.
  template <typename U>
    requires(detail::same<const U, T> && !detail::same<U, T>)
  constexpr View(View<U> other) : data_(other.data()), size_(other.size()) {}

  constexpr T* data() const { return data_; }
  constexpr u64 size() const { return size_; }

  constexpr T& operator[](u64 index) const {
    if (index >= size_) panic();
    return data_[index];
  }

  constexpr View slice(u64 start, u64 length) const {
    if (start > size_ || length > size_ - start) panic();
    return View(data_ + start, length);
  }
  constexpr View first(u64 length) const { return slice(0, length); }

  // Element-wise equality of two views of the same length; views of
  // different lengths are simply unequal.
  constexpr bool equals(View<const T> other) const {
    if (size_ != other.size()) return false;
    for (u64 i = 0; i < size_; ++i)
      if (data_[i] != other.data()[i]) return false;
    return true;
  }

  // Copies an equally long view into this one. Unequal lengths panic, and so
  // do views that share elements: copying one element at a time over an
  // overlap would read bytes it has already overwritten.
  constexpr void copy_from(View<const T> source) const {
    if (source.size() != size_) panic();
    if (size_ != 0 && data_ < source.data() + size_ && source.data() < data_ + size_)
      panic();
    for (u64 i = 0; i < size_; ++i) data_[i] = source.data()[i];
  }

  constexpr void fill(T value) const {
    for (u64 i = 0; i < size_; ++i) data_[i] = value;
  }

 private:
  T* data_ = nullptr;
  u64 size_ = 0;
};

using Bytes = View<const u8>;
using MutBytes = View<u8>;
using Words = View<u64>;

// "text"_b is a byte view of the literal without its terminating NUL.
inline Bytes operator""_b(const char* text, usize length) {
  return Bytes(reinterpret_cast<const u8*>(text), length);
}

// ---------------------------------------------------------------- records

// A buffer handed to fs_read / fs_write: address and length, little-endian.
struct BufferDesc {
  u64 address;
  u64 length;
};
static_assert(sizeof(BufferDesc) == 16);

// An IPv4 address, first octet first (10.0.2.2 is 10, 0, 2, 2).
struct Ipv4 {
  u8 octets[4];
};
static_assert(sizeof(Ipv4) == 4);

// The interface record that net_info fills.
struct NetInfo {
  u8 mac[6];       // transmission order
  Ipv4 address;    // bytes 6 to 9
  u8 reserved[9];  // bytes 10 to 18, the kernel's
  u8 link;         // byte 19: 0 down, anything else up
};
static_assert(sizeof(NetInfo) == 20);

inline constexpr u64 UDP_MAX_PAYLOAD = 1024;
inline constexpr u64 UDP_HEADER = 6;        // address (4) + port (2, little-endian)
inline constexpr u64 WINDOW_TITLE_MAX = 48;
inline constexpr u64 WINDOW_HEADER = 16;    // four little-endian u32 parameters

// ---------------------------------------------------------------- frame and process calls

[[noreturn]] void exit(u64 status);  // spins if the kernel ever returns
u64 yield_now();
u64 getpid();
u64 spawn(Bytes path);               // the child's pid
u64 wait(u64 pid);                   // the child's exit status
u64 uptime_ticks();

// ---------------------------------------------------------------- console (stream 1)

void write(Bytes text);        // one call 0
void write_raw(Bytes bytes);   // one call 0
void write_u64(u64 value);     // decimal, one call
void write_hex8(u8 value);     // two lower-case hex digits, one call
void write_ipv4(Ipv4 address); // dotted quad, seven calls

// ---------------------------------------------------------------- file store

u64 fs_read(Bytes path, MutBytes buffer);  // bytes read
u64 fs_write(Bytes path, Bytes data);      // bytes written
u64 fs_delete(Bytes path);                 // 0
u64 fs_list(MutBytes buffer);              // listing bytes stored

// ---------------------------------------------------------------- messages

u64 msg_send(u64 channel, Bytes message);
u64 msg_recv(u64 channel, MutBytes buffer);  // message length

// ---------------------------------------------------------------- capabilities

u64 spawn_caps(Bytes path, u64 mask);          // the child's pid
u64 cap_list(Words entries);                   // capacity passed in entries
u64 cap_check(u64 handle, u64 second, u64 third);
u64 cap_revoke(u64 kind);                      // 0
u64 cap_restrict(u64 kind, u64 rights, u64 expiry);  // 0

// ---------------------------------------------------------------- network

u64 net_info(NetInfo& record);  // 20
u64 udp_bind(u16 port);         // socket handle
// Payload bytes sent; ERR_INVALID without a call above UDP_MAX_PAYLOAD.
u64 udp_send(u64 socket, Ipv4 destination, u16 port, Bytes payload);
u64 udp_recv(u64 socket, MutBytes buffer);  // record length
u64 udp_close(u64 socket);                  // 0
u64 net_resolve(Bytes name, Ipv4& result);  // 4

// ---------------------------------------------------------------- device and window

u64 devinfo(u64 selector, MutBytes buffer);
// Request of 16 + min(title length, 48) bytes.
u64 gui_create(u32 p0, u32 p1, u32 p2, u32 p3, Bytes title);

}  // namespace basalt
