/* Preloaded into the launcher to make the process split fail as it does
 * when the process table is full. */
#include <errno.h>
#include <unistd.h>

pid_t fork(void)
{
	errno = EAGAIN;
	return -1;
}
