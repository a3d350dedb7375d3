/* rusage FILE COMMAND [ARG...]: runs the command and appends to FILE a
 * line of its peak resident set in KiB and its user and system CPU
 * seconds, to the microsecond, as "KIB,USER,SYS": what /usr/bin/time -f
 * %M,%U,%S gives, without its rounding to 10 ms. One file gathers the
 * runs of one stage. The figures include the children the command waited
 * for. The peak also counts what the child held between fork and exec, a
 * copy of this small program rather than of a shell. Exits with the
 * command's status, or 1 when it could not be run, or was killed. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    fputs("usage: rusage FILE COMMAND [ARG...]\n", stderr);
    return 1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("rusage: fork");
    return 1;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    perror(argv[2]);
    _exit(127);
  }
  int status;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) {
    perror("rusage: wait4");
    return 1;
  }
  FILE *out = fopen(argv[1], "a");
  if (!out ||
      fprintf(out, "%ld,%ld.%06ld,%ld.%06ld\n", ru.ru_maxrss, (long)ru.ru_utime.tv_sec,
              (long)ru.ru_utime.tv_usec, (long)ru.ru_stime.tv_sec, (long)ru.ru_stime.tv_usec) < 0 ||
      fclose(out) != 0) {
    perror(argv[1]);
    return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
