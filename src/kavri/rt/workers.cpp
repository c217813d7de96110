#include "kavri/rt/workers.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace kavri::rt::workers {
namespace {

// The kernel keeps 16 bytes of a thread's name, the last one being the terminator.
constexpr std::size_t THREAD_NAME_MAX = 15;

}  // namespace

namespace detail {

std::string thread_name_prefix(std::string_view name) {
  if (const auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
  if (name.size() <= THREAD_NAME_MAX) return std::string(name);
  std::size_t cut = THREAD_NAME_MAX;
  // Step back over at most three continuation bytes to the start of the sequence
  // that does not fit; text that is not UTF-8 is cut at the byte limit.
  std::size_t back = 0;
  while (back < 3 && cut - back > 0 && (static_cast<unsigned char>(name[cut - back]) & 0xC0) == 0x80) ++back;
  if ((static_cast<unsigned char>(name[cut - back]) & 0xC0) != 0x80) cut -= back;
  return std::string(name.substr(0, cut));
}

void raise_thread_start_failure(const std::system_error& e) {
  throw RuntimeError(fmt::format("can't start new thread: {}", e.what()));
}

}  // namespace detail

void set_thread_name(std::string_view name) {
  const std::string cut = detail::thread_name_prefix(name);
  // A name is a debugging aid: failing to set one is not worth failing the work.
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

Semaphore::Semaphore(std::size_t slots) : capacity_(slots), free_(slots) {}

void Semaphore::acquire() {
  std::unique_lock lock(mu_);
  interrupt::wait_until(cv_, lock, std::nullopt, [this] { return free_ > 0; });
  --free_;
}

bool Semaphore::try_acquire() {
  std::lock_guard lock(mu_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

bool Semaphore::try_acquire_until(const deadline::Deadline& d) {
  std::unique_lock lock(mu_);
  if (!interrupt::wait_until(cv_, lock, d.time_point(), [this] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void Semaphore::release() {
  {
    std::lock_guard lock(mu_);
    if (free_ >= capacity_) throw RuntimeError("semaphore released too many times");
    ++free_;
  }
  cv_.notify_one();
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mu_);
  return free_;
}

void exit_process(int code) {
  // The C++ streams first: they may hold text not yet handed to stdio.
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
  interrupt::kill_registered_children();
  // Threads that are not unwinding now never run their scopes' clean-up.
  interrupt::remove_registered_temp_paths();
  ::_exit(code);
}

}  // namespace kavri::rt::workers
