// Every read of the environment through getenv or secure_getenv, by any thread of the process
// and any library it has loaded, while a recording lives: the layer must make none during a
// capture, since another thread of the host may be changing the environment meanwhile. Reads
// the C library makes within itself are not seen.
#pragma once

#include <set>
#include <string>

namespace testing_x11 {

class EnvironmentReads {
public:
    EnvironmentReads();  // starts recording
    ~EnvironmentReads();
    EnvironmentReads(const EnvironmentReads&) = delete;
    EnvironmentReads& operator=(const EnvironmentReads&) = delete;

    // The names read so far.
    std::set<std::string> Names() const;
};

}  // namespace testing_x11
