// The launcher's success path written with std::cout instead of <cstdio>,
// to show once what the stream choice costs per run.  Not the program.

#include <cerrno>
#include <iostream>

#include <fcntl.h>
#include <unistd.h>

#include "page.h" // the launcher's page, built from the tests' copy

int main()
{
	std::cout << PAGE_HEADER << std::flush;

	int report[2];
	if (pipe2(report, O_CLOEXEC) == -1)
		return 1;
	const pid_t pid = fork();
	if (pid == 0) {
		execl(REZAD_PATH, REZAD_PATH, static_cast<char *>(nullptr));
		_exit(127);
	}
	close(report[1]);
	int err = 0;
	if (pid == -1 || read(report[0], &err, sizeof err) != 0)
		return 1;
	close(report[0]);

#define LINE(literal) literal,
	for (const char *line : {PAGE_LINES})
		std::cout << line << std::flush;
	return 0;
}
