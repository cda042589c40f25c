/*
 * door_flood SOCKET SECONDS: connects to SOCKET and hangs up, as fast as it
 * can, for SECONDS: what any process of the CGI's group may do to the
 * starter's door.  A connection refused for a full queue is tried again at
 * once.  Prints how many connections it made.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	struct sockaddr_un address = {.sun_family = AF_UNIX};
	struct timespec now, end;
	unsigned long made = 0;

	if (argc != 3 || strlen(argv[1]) >= sizeof address.sun_path) {
		fprintf(stderr, "usage: door_flood SOCKET SECONDS\n");
		return 2;
	}
	strcpy(address.sun_path, argv[1]);
	clock_gettime(CLOCK_MONOTONIC, &end);
	end.tv_sec += atoi(argv[2]);
	do {
		int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		if (fd == -1) {
			perror("door_flood: socket");
			return 1;
		}
		if (connect(fd, (struct sockaddr *)&address, sizeof address) == 0)
			made++;
		else if (errno != EAGAIN) {
			perror("door_flood: connect");
			return 1;
		}
		close(fd);
		clock_gettime(CLOCK_MONOTONIC, &now);
	} while (now.tv_sec < end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec < end.tv_nsec));
	printf("%lu\n", made);
	return 0;
}
