/* A program that waits: the stand-in for a set-user-id program that an ordinary user
 * runs and leaves at its prompt (su, passwd), keeping the descriptors it was handed.
 * Writes "<real> <effective> <saved>\n" (its user ids) on standard output, then waits
 * until its standard input ends. */
#define _GNU_SOURCE
#include <stdio.h>
#include <unistd.h>

int main(void) {
  uid_t real = 0, effective = 0, saved = 0;
  if (getresuid(&real, &effective, &saved) != 0) return 1;
  printf("%u %u %u\n", (unsigned)real, (unsigned)effective, (unsigned)saved);
  if (fflush(stdout) != 0) return 1;
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  return 0;
}
