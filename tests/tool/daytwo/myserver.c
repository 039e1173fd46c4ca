/* A small pre-forking service for the day-two walk-through: a master and
 * two workers, each serving requests it traces as "begin req N" / "end req
 * N: STATUS"; every seventh request fails with a class-F message.  The
 * second worker crashes with SIGSEGV after its requests.
 *
 *   myserver REQUESTS   requests per worker (ids worker*100000 + i)
 */
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "quavtrac.h"

static void pause_us(long us) {
  struct timespec t = {0, us * 1000L};
  nanosleep(&t, NULL);
}

static void worker(int w, int requests) {
  for (int i = 0; i < requests; ++i) {
    const int id = w * 100000 + i;
    xtr_trace("SRV    T:begin req %d", id);
    pause_us(200 + (i % 10) * 100); /* 200 to 1100 us */
    if (i % 7 == 3) {
      xtr_trace("SRV    F:req %d failed: upstream timeout", id);
      xtr_trace("SRV    T:end req %d: 504", id);
    } else {
      xtr_trace("SRV    T:end req %d: 200", id);
    }
  }
  if (w == 2) {
    xtr_trace("SRV    F:worker %d: bad pointer, crashing", w);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigaction(SIGSEGV, &sa, NULL);
    raise(SIGSEGV);
  }
}

int main(int argc, char** argv) {
  const int requests = argc > 1 ? atoi(argv[1]) : 100;
  xtr_trace("SRV    T:master %d starts 2 workers", (int)getpid());
  pid_t pids[2];
  for (int w = 1; w <= 2; ++w) {
    pids[w - 1] = fork();
    if (pids[w - 1] == 0) {
      worker(w, requests);
      exit(0); /* a normal exit: its private buffer file goes */
    }
  }
  int crashed = 0;
  for (int w = 0; w < 2; ++w) {
    int status = 0;
    waitpid(pids[w], &status, 0);
    if (WIFSIGNALED(status)) {
      xtr_trace("SRV    F:worker %d ended by signal %d", (int)pids[w], WTERMSIG(status));
      ++crashed;
    }
  }
  return crashed == 1 ? 0 : 1;
}
