// Counts a process's heap allocations and thrown exceptions, for scripts/load's
// figures per request: loaded with LD_PRELOAD into a server that knows
// nothing of it.
//
//   LD_PRELOAD=libvora_alloc_count.so VORA_ALLOC_COUNT_FILE=/tmp/count SERVER...
//
// Every call of malloc, calloc, realloc and the aligned allocators, from any
// thread and any library (operator new comes through malloc), adds one to the
// allocations; every C++ throw adds one to the exceptions. On SIGUSR2 both
// counts so far are written to the file ("allocations exceptions"), so that
// the difference of two readings around N requests, divided by N, is what
// one request costs.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> exceptions{0};
const char* count_file = nullptr;

void count() noexcept { allocations.fetch_add(1, std::memory_order_relaxed); }

// Puts the digits of `n` before `p`.
char* digits_before(char* p, std::uint64_t n) {
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  return p;
}

// Only async-signal-safe calls: the digits are put together by hand.
void write_count(int) {
  if (count_file == nullptr) return;
  const int saved_errno = errno;
  char text[48];
  char* end = text + sizeof text;
  char* p = end;
  *--p = '\n';
  p = digits_before(p, exceptions.load(std::memory_order_relaxed));
  *--p = ' ';
  p = digits_before(p, allocations.load(std::memory_order_relaxed));
  const int fd = ::open(count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const ssize_t written = ::write(fd, p, static_cast<std::size_t>(end - p));
    (void)written;
    ::close(fd);
  }
  errno = saved_errno;
}

__attribute__((constructor)) void install() {
  count_file = std::getenv("VORA_ALLOC_COUNT_FILE");
  struct sigaction action {};
  action.sa_handler = write_count;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR2, &action, nullptr);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
  count();
  return __libc_calloc(n, size);
}

void* realloc(void* pointer, std::size_t size) {
  count();
  return __libc_realloc(pointer, size);
}

void free(void* pointer) { __libc_free(pointer); }

void* memalign(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  count();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr && size != 0) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(std::size_t size) {
  count();
  return __libc_memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size);
}

// The C++ runtime's throw; it never returns.
using Throw = void (*)(void*, void*, void (*)(void*));

[[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  exceptions.fetch_add(1, std::memory_order_relaxed);
  static const auto next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  next(object, type, destroy);
  std::abort();
}

}  // extern "C"
