/* One call between two markers that strace shows plainly, after a first
 * call that has made the thread's child stack and learned what this
 * process supports. */
#include "zolt.h"

#include <unistd.h>

int main(void)
{
    shell_cmd("exit 0");
    (void)write(-1, "zolt-begin", 10); /* EBADF: only a marker */
    shell_cmd("exit 0");
    (void)write(-1, "zolt-end", 8);
    return 0;
}
