#include "imaging/qtsection.h"

#include <chrono>
#include <new>
#include <thread>

#include <sys/mman.h>

namespace {

// Far more than the small allocations of a reader's or writer's set-up. A mapping of its
// own, so that giving it back gives its address space back to the system (and so to any
// allocator), and untouched, so that it costs no memory while it waits.
constexpr std::size_t kReserve = 4 << 20;
// How long an allocation inside a section waits for memory once the reserve is spent.
constexpr auto kPatience = std::chrono::seconds(1);
constexpr auto kPause = std::chrono::milliseconds(2);

std::mutex sections;
// Guarded by sections: only the thread inside a section spends or restores it.
void* reserve = nullptr;

thread_local bool inSection = false;
thread_local bool waiting = false;
thread_local std::chrono::steady_clock::time_point waitingSince;

std::new_handler previous = nullptr;

void outOfMemory()
{
    if (inSection) {
        if (reserve) {
            ::munmap(reserve, kReserve);
            reserve = nullptr;
            return; // operator new tries again
        }
        const auto now = std::chrono::steady_clock::now();
        if (!waiting) {
            waiting = true;
            waitingSince = now;
        }
        if (now - waitingSince < kPatience) {
            std::this_thread::sleep_for(kPause);
            return;
        }
    }
    if (previous)
        previous();
    else
        throw std::bad_alloc();
}

void install()
{
    static std::once_flag once;
    std::call_once(once, [] { previous = std::set_new_handler(outOfMemory); });
}

} // namespace

QtSection::QtSection()
{
    install();
    lock_ = std::unique_lock<std::mutex>(sections);
    if (!reserve) {
        void* p = ::mmap(nullptr, kReserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        reserve = p == MAP_FAILED ? nullptr : p;
    }
    ready_ = reserve != nullptr;
    inSection = ready_;
    waiting = false;
}

QtSection::~QtSection()
{
    inSection = false;
    waiting = false;
}
