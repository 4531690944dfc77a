// Stand-ins for an X server that the tests run in their own process: a listener on a free
// display number, which any local user can take, and a server behind it that speaks just
// enough of the protocol for a capture and then misbehaves as a hostile one may.
#pragma once

#include <stdint.h>

#include <atomic>
#include <thread>

namespace testing_x11 {

// A socket listening as display `*number`, the first free one from 150 on: on TCP (port
// 6000 + number on the loopback address) or at the abstract local name XCB tries first.
// -1 when none could be had.
enum class Listener { Tcp, AbstractLocal };
int ListenOnFreeDisplay(Listener kind, int* number);

// An X server on a thread of the test's: one screen of kWidth x kHeight at depth 24 (32 bits a
// pixel, TrueColor), MIT-SHM 1.2 with descriptors. Plain image requests get Pixel()'s
// picture; a shared-memory image request first cuts the segment's memory file to nothing
// (ftruncate, as the server that was given it may) and, when that is refused, writes the
// picture into the segment. Every request it does not know is answered with an error.
class ShrinkingXServer {
public:
    static constexpr int kWidth = 64;
    static constexpr int kHeight = 48;
    static uint32_t Pixel(int x, int y);  // 0x00RRGGBB

    ShrinkingXServer() = default;
    ShrinkingXServer(const ShrinkingXServer&) = delete;
    ShrinkingXServer& operator=(const ShrinkingXServer&) = delete;
    ~ShrinkingXServer() { Stop(); }

    // False when no display number could be had.
    bool Start();
    void Stop();
    // ":N"
    const char* Name() const { return name_; }
    // Shared-memory image requests whose memory file it did cut, and those it could not.
    int Shrunk() const { return shrunk_.load(); }
    int Refused() const { return refused_.load(); }

private:
    void Serve();

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    char name_[16] = {};
    std::thread thread_;
    std::atomic<int> shrunk_{0};
    std::atomic<int> refused_{0};
};

}  // namespace testing_x11
