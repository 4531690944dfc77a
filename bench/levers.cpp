// The price of the primitives a capture is made of, one frame's worth of bytes at a time, so
// that each way of handling the pixels can be weighed before anyone changes the capture:
// fresh against reused memory, a memory file filled through a mapping against one filled
// by a write, a process start, and the file write with and without truncating.
//
//   bench_levers WIDTH HEIGHT FOLDER [ROUNDS]
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Times ways of moving one frame of WIDTH x HEIGHT x 4 bytes through memory, sockets and files,
// and of starting a process, and prints one tab-separated row for each. `main` sets up what the
// steps share: the source frame, a block already faulted in, a memory file with its pages
// allocated, and the path of the output file. Each table entry pairs a label with a closure over
// those locals, which `Measure` runs once untimed and then `rounds` times on the clock. Table
// order matters for the file steps: the overwriting one finds the file that the truncating one
// left.
extern char** environ;

namespace {

// Counts for the whole process since its start, so callers subtract two readings. Threads are
// included, spawned children are not.
long MinorFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Times are in seconds and `faults` is the average for one round.
struct Result {
    double median;
    double low;
    double high;
    long faults;
};

// The median is the element at size / 2 after sorting: the eighth of 15 samples, the upper of the
// middle two for an even count. `rounds` must be at least 1, as it divides the fault count and the
// samples must not be empty.
Result Measure(int rounds, const std::function<void()>& step)
{
    step();  // warm-up: first-touch costs of the program itself are not the lever's
    std::vector<double> times;
    const long before = MinorFaults();
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        step();
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // Whole-number division: 29 faults over 15 rounds are reported as 1.
    const long faults = (MinorFaults() - before) / rounds;
    std::sort(times.begin(), times.end());
    return Result{times[times.size() / 2], times.front(), times.back(), faults};
}

// Reads one byte a page, so that the compiler cannot drop the writes before a free.
unsigned char Touch(const void* data, size_t size)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    unsigned char sum = 0;
    for (size_t i = 0; i < size; i += 4096)
        sum = static_cast<unsigned char>(sum + bytes[i]);
    return sum;
}

// Volatile, so storing the result of `Touch` here counts as a visible effect and the reads behind
// it must happen.
volatile unsigned char sink;

// Prints the text for the current errno, so call it straight after the failing call, before
// another can change errno.
[[noreturn]] void Die(const char* what)
{
    std::perror(what);
    std::exit(1);
}

// A fresh anonymous mapping that the kernel may back with 2 MiB pages: aligned to them and
// rounded up to whole ones. Returns the mapping to unmap in `raw` and `span`.
char* MapHuge(size_t size, char** raw, size_t* span)
{
    const size_t huge = size_t{2} << 20;
    // A 3840 x 2160 frame is 33,177,600 bytes, 15.8 huge pages, so `rounded` is 16 of them and
    // `span` 17. The extra one leaves room to move the start up to a boundary and still have
    // `rounded` bytes behind it.
    const size_t rounded = (size + huge - 1) / huge * huge;
    *span = rounded + huge;
    void* mapped = mmap(nullptr, *span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        Die("mmap");
    *raw = static_cast<char*>(mapped);
    // Rounds up to the next 2 MiB boundary: 0x7f0000201000 becomes 0x7f0000400000, and an aligned
    // address stays as it is.
    char* at = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(*raw) + huge - 1) &
                                       ~(uintptr_t{huge} - 1));
    // Only advice, hence no check: if the kernel declines, the range still works with ordinary
    // pages.
    madvise(at, rounded, MADV_HUGEPAGE);
    return at;
}

// Never returns a failed mapping, so callers use the result unchecked. They must unmap it with the
// same size.
void* Map(size_t size, int flags, int fd = -1)
{
    void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (at == MAP_FAILED)
        Die("mmap");
    return at;
}

// `write` may take fewer bytes than asked, so the loop goes on from where it stopped. A second
// call is made only after such a short one.
void WriteAll(int fd, const void* data, size_t size)
{
    const char* from = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t done = write(fd, from, size);
        if (done <= 0)
            Die("write");
        from += done;
        size -= static_cast<size_t>(done);
    }
}

// Maps the memory file `fd` (which holds `frame.size()` bytes), fills it and unmaps it.
void FillMapped(int fd, int flags, const std::vector<unsigned char>& frame)
{
    // MAP_SHARED makes the copy land in the file's own pages; a private mapping would fill copies
    // and leave the file unchanged. Unmapping keeps the pages, since `fd` stays open.
    void* at = Map(frame.size(), MAP_SHARED | flags, fd);
    std::memcpy(at, frame.data(), frame.size());
    munmap(at, frame.size());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s WIDTH HEIGHT FOLDER [ROUNDS]\n", argv[0]);
        return 2;
    }
    const size_t width = std::strtoul(argv[1], nullptr, 10);
    const size_t height = std::strtoul(argv[2], nullptr, 10);
    const std::string folder = argv[3];
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 15;
    const size_t size = width * height * 4;

    // What the pixel read produces: a frame's bytes, not zeros, in memory already faulted in.
    std::vector<unsigned char> frame(size);
    // The page number is added because i * 131 alone repeats every 256 bytes and would make all
    // pages alike. With it, page 0 starts with 0 and page 1 with 1.
    for (size_t i = 0; i < size; ++i)
        frame[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
    void* reused = Map(size, MAP_PRIVATE | MAP_ANONYMOUS);
    // Writing the block here takes its page faults now, so the steps that reuse it do not pay for
    // them.
    std::memset(reused, 0, size);

    const int anonymous = MAP_PRIVATE | MAP_ANONYMOUS;
    // A memory file as the clipboard owner keeps one, its pages allocated once.
    const int held = memfd_create("lever", MFD_CLOEXEC);
    // Besides allocating the pages, fallocate in mode 0 sets the file's length. Without that
    // length, touching a mapping of the file would raise SIGBUS.
    if (held < 0 || fallocate(held, 0, 0, static_cast<off_t>(size)) != 0)
        Die("memfd");
    const std::string file = folder + "/levers.bmp";
    int fresh = 0;

    struct Lever {
        const char* name;
        std::function<void()> step;
    };
    const Lever levers[] = {
        {"fresh anonymous mapping: map, fill, unmap",
         [&] {
             void* at = Map(size, anonymous);
             // The copy takes the page faults: with 4 KiB pages, a 3840 x 2160 frame needs 8100 of
             // them.
             std::memcpy(at, frame.data(), size);
             munmap(at, size);
         }},
        {"fresh anonymous mapping, pre-faulted (MAP_POPULATE): map, fill, unmap",
         [&] {
             // The kernel fills in the pages inside the mmap call, so their cost stays in the
             // round but moves out of the copy.
             void* at = Map(size, anonymous | MAP_POPULATE);
             std::memcpy(at, frame.data(), size);
             munmap(at, size);
         }},
        {"fresh anonymous mapping in huge pages (2 MiB aligned and rounded up, MADV_HUGEPAGE): "
         "map, fill, unmap",
         [&] {
             char* raw = nullptr;
             size_t span = 0;
             char* at = MapHuge(size, &raw, &span);
             std::memcpy(at, frame.data(), size);
             // Unmaps from `raw`, not `at`, which may lie inside the mapping.
             munmap(raw, span);
         }},
        {"reused block: zero it, fill it",
         [&] {
             std::memset(reused, 0, size);
             std::memcpy(reused, frame.data(), size);
         }},
        {"zeroed heap block (calloc; the allocator reuses the freed block), fill, free",
         [&] {
             void* at = std::calloc(1, size);
             if (!at)
                 Die("calloc");
             std::memcpy(at, frame.data(), size);
             sink = Touch(at, size);
             std::free(at);
         }},
        {"memory file filled through a mapping: create, size, map, fill, unmap, close",
         [&] {
             const int fd = memfd_create("lever", MFD_CLOEXEC | MFD_ALLOW_SEALING);
             // ftruncate sets the length without allocating pages; the copy below allocates them
             // as it faults. Closing the last descriptor frees them, so every round pays again.
             if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
                 Die("memfd");
             void* at = Map(size, MAP_SHARED, fd);
             std::memcpy(at, frame.data(), size);
             munmap(at, size);
             close(fd);
         }},
        {"memory file whose pages its owner holds already: map (MAP_POPULATE), fill, unmap",
         [&] { FillMapped(held, MAP_POPULATE, frame); }},
        {"memory file whose pages its owner holds already: map, fill (faulting), unmap",
         [&] { FillMapped(held, 0, frame); }},
        {"into a reader's reused huge pages by process_vm_writev, a 256 KiB cache-resident "
         "slice at a time",
         [&] {
             // Static, so the untimed warm-up call maps and faults in the target, and the timed
             // rounds find it ready.
             static char* target = nullptr;
             static std::vector<unsigned char> slice(256 * 1024);
             if (!target) {
                 char* raw = nullptr;
                 size_t span = 0;
                 target = MapHuge(size, &raw, &span);
                 std::memset(target, 0, size);
             }
             for (size_t at = 0; at < size; at += slice.size()) {
                 // The last slice is shorter: 33,177,600 bytes make 126 full slices and one of
                 // 147,456.
                 const size_t n = std::min(slice.size(), size - at);
                 std::memcpy(slice.data(), frame.data() + at, n);  // the conversion's place
                 iovec local{slice.data(), n};
                 iovec remote{target + at, n};
                 // Aimed at this very process, so no second one is needed. A partial transfer
                 // counts as failure.
                 if (process_vm_writev(getpid(), &local, 1, &remote, 1, 0) != ssize_t(n))
                     Die("process_vm_writev");
             }
         }},
        {"memory file filled by one write: create, write, close",
         [&] {
             const int fd = memfd_create("lever", MFD_CLOEXEC | MFD_ALLOW_SEALING);
             if (fd < 0)
                 Die("memfd");
             WriteAll(fd, frame.data(), size);
             close(fd);
         }},
        {"pixels through a local socket to a reader (a thread here, the owner process in "
         "earnest) that keeps them in fresh huge pages",
         [&] {
             int ends[2];
             if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
                 Die("socketpair");
             // The reader must run alongside the writer: once the socket's buffer is full,
             // `WriteAll` blocks until somebody reads.
             std::thread reader([&] {
                 char* raw = nullptr;
                 size_t span = 0;
                 char* at = MapHuge(size, &raw, &span);
                 size_t got = 0;
                 while (got < size) {
                     const ssize_t n = read(ends[1], at + got, size - got);
                     if (n <= 0)
                         Die("read");
                     got += static_cast<size_t>(n);
                 }
                 sink = Touch(at, size);
                 munmap(raw, span);
             });
             WriteAll(ends[0], frame.data(), size);
             // Joined before the closes, because the thread still reads from `ends[1]`.
             reader.join();
             close(ends[0]);
             close(ends[1]);
         }},
        {"conversion pass alone: copy a frame into a reused block",
         [&] { std::memcpy(reused, frame.data(), size); }},
        {"file: open with truncation of the previous capture, one write, close",
         [&] {
             const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
             if (fd < 0)
                 Die("open");
             WriteAll(fd, frame.data(), size);
             close(fd);
         }},
        {"file: opened without truncation, overwritten, cut to length (ftruncate), closed",
         [&] {
             // Without O_TRUNC the old file's contents stay and are written over in place.
             const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
             if (fd < 0)
                 Die("open");
             WriteAll(fd, frame.data(), size);
             // Drops the tail a longer old file would leave; with frames of equal size the length
             // does not change.
             if (ftruncate(fd, static_cast<off_t>(size)) != 0)
                 Die("ftruncate");
             close(fd);
         }},
        {"file: a new name each time (no truncation), one write, close",
         [&] {
             // The counter also moves in the warm-up, so 15 rounds use the names 0 to 15.
             const std::string name = folder + "/levers-" + std::to_string(fresh++) + ".bmp";
             const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
             if (fd < 0)
                 Die("open");
             WriteAll(fd, frame.data(), size);
             close(fd);
             unlink(name.c_str());  // after the close, as a later capture would find it gone
         }},
        {"process start: posix_spawn and wait of /bin/true",
         [&] {
             char program[] = "/bin/true";
             char* arguments[] = {program, nullptr};
             pid_t child = -1;
             if (posix_spawn(&child, program, nullptr, nullptr, arguments, environ) != 0)
                 Die("posix_spawn");
             int status = 0;
             // Reaps the child, so a round lasts until the program has exited, not merely started.
             waitpid(child, &status, 0);
         }},
        {"process start: posix_spawn and wait of a program linked with libxcb and libstdc++ "
         "(bench_paint, which only prints its usage)",
         [&] {
             std::string program = argv[0];
             // Takes the program from this one's own folder: "out/bench_levers" gives
             // "out/bench_paint". With no slash, rfind returns npos, npos + 1 wraps to 0, and the
             // bare name is left.
             program = program.substr(0, program.rfind('/') + 1) + "bench_paint";
             char* arguments[] = {program.data(), nullptr};
             posix_spawn_file_actions_t actions;
             posix_spawn_file_actions_init(&actions);
             // Sends the child's standard error to /dev/null, away from the terminal.
             posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
             pid_t child = -1;
             if (posix_spawn(&child, program.c_str(), &actions, nullptr, arguments, environ) != 0)
                 Die("posix_spawn");
             posix_spawn_file_actions_destroy(&actions);
             int status = 0;
             waitpid(child, &status, 0);
         }},
    };

    std::printf("%zu x %zu, %zu bytes, %d rounds (median, min, max ms; minor faults a round)\n",
                width, height, size, rounds);
    for (const Lever& lever : levers) {
        const Result r = Measure(rounds, lever.step);
        // Seconds are turned into milliseconds here.
        std::printf("%.3f\t%.3f\t%.3f\t%ld\t%s\n", r.median * 1e3, r.low * 1e3, r.high * 1e3,
                    r.faults, lever.name);
    }
    unlink(file.c_str());
    munmap(reused, size);
    close(held);
    return 0;
}
