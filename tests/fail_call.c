/* Preloaded into the launcher to make one call fail the way it does when a
 * table is full: fork when the process table is, pipe2 when the descriptor
 * table is.  Built once per call. */
#define _GNU_SOURCE
#include <errno.h>
#include <unistd.h>

#ifdef FAIL_FORK
pid_t fork(void)
{
	errno = EAGAIN;
	return -1;
}
#endif

#ifdef FAIL_PIPE2
int pipe2(int fds[2], int flags)
{
	(void)fds;
	(void)flags;
	errno = EMFILE;
	return -1;
}
#endif
