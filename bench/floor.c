/* The floor the launcher is measured against: the same system calls in the
 * same order (header write, pipe, fork, exec, read of the exec result, seven
 * line writes), made directly, with no stream library. */
#define _GNU_SOURCE /* pipe2, in POSIX since 2024 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "page.h" /* the launcher's page, built from the tests' copy */

static void put(const char *text, size_t len)
{
	if (write(1, text, len) == -1)
		return;
}

#define PUT(literal) put(literal, sizeof literal - 1)

int main(void)
{
	int report[2], err = 0;
	pid_t pid;

	PUT(PAGE_HEADER);
	if (pipe2(report, O_CLOEXEC) == -1)
		return 1;
	pid = fork();
	if (pid == 0) {
		execl(REZAD_PATH, REZAD_PATH, (char *)NULL);
		err = errno;
		if (write(report[1], &err, sizeof err) == -1)
			_exit(126);
		_exit(127);
	}
	close(report[1]);
	if (pid == -1 || read(report[0], &err, sizeof err) != 0)
		return 1;
	close(report[0]);
#define LINE(literal) PUT(literal);
	PAGE_LINES
	return 0;
}
