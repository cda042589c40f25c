/* Preloaded into a program to make one call fail the way it does when a
 * table is full or the call is refused: fork when the process table is,
 * pipe2 when the descriptor table is, close_range where the kernel is too
 * old for it or a seccomp filter refuses it.  Built once per call. */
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

#ifdef FAIL_CLOSE_RANGE
/* Says so on standard error, so that a test can tell this path was taken. */
int close_range(unsigned int first, unsigned int last, int flags)
{
	static const char said[] = "close_range refused\n";
	ssize_t n = write(2, said, sizeof said - 1);
	(void)n;
	(void)first;
	(void)last;
	(void)flags;
	errno = ENOSYS;
	return -1;
}
#endif
