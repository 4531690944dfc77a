// A stand-in for an owner program that never answers and never exits until it is killed.
#include <unistd.h>

int main()
{
    for (;;)
        pause();
}
