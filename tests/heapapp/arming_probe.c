/* Arming from the environment while other threads make heap calls and fork,
 * built with the drop-in header force-included:
 *
 *   arming_probe CALLS CHILDREN CHILD_CALLS
 *
 * run with QUILM_TRACE_MEMCALLS set and no trace call before the first heap
 * call, so that the main thread's first heap call arms the process.  The
 * program's own getenv stops that arming twice, at its first look at the
 * environment (the region not attached yet) and at its first look once the
 * region is published, and at each stop releases two worker threads and has
 * a forking thread make CHILDREN / 4 children, then waits until each of them
 * has come back from its first heap call or fork, or sleeps in it.  After the
 * arming the forking thread makes the other children.  Each worker makes
 * CALLS mallocs and frees at one line; each child CHILD_CALLS.  In rounds,
 * the heap messages of each thread and each child are counted in the private
 * buffer: every call made must be there.  Prints "arming probe ok". */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pelkmemdebug.h"
#include "quavtrac.h"

#define WORKERS 4
#define ROUND 50        /* calls of each worker between two counts */
#define CHILD_ROUND 200 /* calls of a child between two counts */
#define MAX_CHILDREN 64

extern char** environ;

static long calls, childCalls;
static int children;
static pid_t parentPid;
static pthread_t mainThread;
static int armingNow;
static int stops;

/* The threads a stop waits for: released, their ids, back from their first call. */
static int released[WORKERS + 1];
static pid_t tids[WORKERS + 1];
static int backFromFirst[WORKERS + 1];
#define LOAD(x) __atomic_load_n(&(x), __ATOMIC_ACQUIRE)
#define STORE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELEASE)
#define FORKER WORKERS

static pid_t kids[MAX_CHILDREN];
static int goPipe[2];
static int kidCount;
static int mallocLine, freeLine;

static pthread_barrier_t roundDone, roundCounted;
static long tracedByWorker[WORKERS];

static pid_t thread_id(void) { return (pid_t)syscall(SYS_gettid); }

/* True while thread `tid` of this process sleeps (in a lock, or at fork). */
static int sleeping(pid_t tid) {
  char path[64], stat[512];
  FILE* f;
  const char* state;
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
  f = fopen(path, "r");
  if (f == NULL) return 0;
  stat[0] = '\0';
  if (fgets(stat, sizeof stat, f) == NULL) stat[0] = '\0';
  fclose(f);
  state = strrchr(stat, ')');
  return state != NULL && (state[2] == 'S' || state[2] == 'D');
}

/* Releases the threads of one stop and waits until each is back from its
 * first call or sleeps in it (at most 20 s, then the arming goes on anyway). */
static void stop_here(int stop) {
  int i, waited;
  int mine[3] = {2 * stop, 2 * stop + 1, FORKER};
  STORE(released[mine[0]], 1);
  STORE(released[mine[1]], 1);
  STORE(released[FORKER], stop + 1);
  for (waited = 0; waited < 20000; waited++) {
    int pending = 0;
    for (i = 0; i < 3; i++) {
      int t = mine[i];
      int back = t == FORKER ? LOAD(backFromFirst[FORKER]) > stop : LOAD(backFromFirst[t]);
      if (!back && (LOAD(tids[t]) == 0 || !sleeping(LOAD(tids[t])))) pending++;
    }
    if (pending == 0) return;
    usleep(1000);
  }
  printf("stop %d: the threads did not come to rest\n", stop);
}

/* The program's getenv: the C library's answer, and the stops. */
char* getenv(const char* name) {
  size_t n = strlen(name);
  char** e;
  char* value = NULL;
  for (e = environ; e != NULL && *e != NULL && value == NULL; e++)
    if (strncmp(*e, name, n) == 0 && (*e)[n] == '=') value = *e + n + 1;
  if (LOAD(armingNow) && stops < 2 && getpid() == parentPid &&
      pthread_equal(pthread_self(), mainThread)) {
    int attached = xtr_get_hdr() != NULL;
    if (stops == 0 && !attached)
      stop_here(stops++);
    else if (stops == 1 && attached)
      stop_here(stops++);
  }
  return value;
}

/* Counts in the private buffer, after the text `marker` (from the oldest
 * entry when it is NULL), the messages "-> malloc(" and "-> free(ptr:" made
 * at mallocLine and freeLine, for each thread in `ids` (count[i] gets
 * min of the two); -1 when the marker is gone. */
static char lines[XTR_PRIVATE_BUFFER_SIZE];
static int count_since(const char* marker, const pid_t* ids, int n, long* count) {
  char mallocEnd[64], freeEnd[64];
  long mallocs[WORKERS + 1], frees[WORKERS + 1];
  uint32_t status = 0;
  size_t at = 0;
  int i, found = marker == NULL;
  snprintf(mallocEnd, sizeof mallocEnd, " line number:%d)", LOAD(mallocLine));
  snprintf(freeEnd, sizeof freeEnd, ", line number:%d)", LOAD(freeLine));
  memset(mallocs, 0, sizeof mallocs);
  memset(frees, 0, sizeof frees);
  if (xtr_fetch_pid(lines, sizeof lines, &status) != 0) return -1;
  for (; at < sizeof lines && lines[at] != '\0'; at += strlen(lines + at) + 1) {
    const char* line = lines + at;
    size_t len = strlen(line);
    unsigned long tid;
    if (len <= 36) continue;
    if (!found) {
      found = strcmp(line + 36, marker) == 0;
      continue;
    }
    tid = strtoul(line + 27, NULL, 16);
    for (i = 0; i < n; i++) {
      if ((unsigned long)ids[i] != tid) continue;
      if (strncmp(line + 36, "HEAPI__F: -> malloc(", 20) == 0 &&
          strcmp(line + len - strlen(mallocEnd), mallocEnd) == 0)
        mallocs[i]++;
      if (strncmp(line + 36, "HEAPI__F: -> free(ptr:", 22) == 0 &&
          strcmp(line + len - strlen(freeEnd), freeEnd) == 0)
        frees[i]++;
    }
  }
  if (!found) return -1;
  for (i = 0; i < n; i++) count[i] = mallocs[i] < frees[i] ? mallocs[i] : frees[i];
  return 0;
}

/* `rounds` calls of malloc and free, each at its own line. */
static void make_calls(long rounds) {
  long i;
  for (i = 0; i < rounds; i++) {
    char* p = (STORE(mallocLine, __LINE__), malloc(16 + (size_t)(i & 7)));
    if (p == NULL) abort();
    p[0] = 'x';
    (STORE(freeLine, __LINE__), free(p));
  }
}

static void* worker(void* arg) {
  int w = (int)(long)arg;
  long done = 0;
  STORE(tids[w], thread_id());
  while (!LOAD(released[w])) {
  }
  while (done < calls) {
    long now = calls - done < ROUND ? calls - done : ROUND;
    make_calls(1);
    STORE(backFromFirst[w], 1);
    make_calls(now - 1);
    done += now;
    pthread_barrier_wait(&roundDone);
    pthread_barrier_wait(&roundCounted);
  }
  return NULL;
}

/* A child: its calls in rounds, each round counted in its own private buffer. */
static void child(void) {
  char marker[64];
  long done = 0, got = 0;
  pid_t me = thread_id();
  int round = 0;
  char go;
  /* One child at a time, after the threads: its own calls, not the lock's
   * contention, are what it is there for. */
  if (read(goPipe[0], &go, 1) != 1) _exit(4);
  alarm(60);
  while (done < childCalls) {
    long now = childCalls - done < CHILD_ROUND ? childCalls - done : CHILD_ROUND;
    long count = 0;
    make_calls(now);
    if (count_since(round == 0 ? NULL : marker, &me, 1, &count) != 0) {
      printf("child %d: round %d evicted\n", (int)getpid(), round);
      _exit(3);
    }
    done += now;
    got += count;
    snprintf(marker, sizeof marker, "ARMPROBT: child round %d", round);
    xtr_trace("ARMPROBT: child round %d", round++);
  }
  if (got != childCalls) {
    printf("child %d: %ld of %ld calls traced\n", (int)getpid(), got, childCalls);
    _exit(2);
  }
  _exit(0);
}

static void fork_children(int how_many) {
  int i;
  for (i = 0; i < how_many && kidCount < children; i++) {
    pid_t pid = fork();
    if (pid == 0) child();
    if (pid > 0) kids[kidCount++] = pid;
  }
}

static void* forker(void* arg) {
  (void)arg;
  STORE(tids[FORKER], thread_id());
  while (LOAD(released[FORKER]) < 1) {
  }
  fork_children(children / 4);
  STORE(backFromFirst[FORKER], 1);
  while (LOAD(released[FORKER]) < 2) {
  }
  fork_children(children / 4);
  STORE(backFromFirst[FORKER], 2);
  while (LOAD(released[FORKER]) < 3) {
  }
  fork_children(children);
  return NULL;
}

int main(int argc, char** argv) {
  pthread_t workers[WORKERS], forking;
  pid_t ids[WORKERS];
  char marker[64];
  int i, round, failed = 0;
  char* first;

  if (argc != 4) return 64;
  calls = atol(argv[1]);
  children = atoi(argv[2]);
  childCalls = atol(argv[3]);
  if (children > MAX_CHILDREN || calls < 1) return 64;
  setvbuf(stdout, NULL, _IONBF, 0);
  if (pipe(goPipe) != 0) return 1;
  parentPid = getpid();
  mainThread = pthread_self();
  pthread_barrier_init(&roundDone, NULL, WORKERS + 1);
  pthread_barrier_init(&roundCounted, NULL, WORKERS + 1);
  for (i = 0; i < WORKERS; i++) pthread_create(&workers[i], NULL, worker, (void*)(long)i);
  pthread_create(&forking, NULL, forker, NULL);
  for (i = 0; i <= WORKERS; i++)
    while (LOAD(tids[i]) == 0) {
    }

  /* The first heap call of the process, which arms it. */
  STORE(armingNow, 1);
  first = malloc(8);
  STORE(armingNow, 0);
  free(first);
  if (stops != 2) {
    printf("the arming made %d of its 2 stops\n", stops);
    failed = 1;
    for (i = 0; i < WORKERS; i++) STORE(released[i], 1);
  }
  STORE(released[FORKER], 3);

  for (i = 0; i < WORKERS; i++) ids[i] = LOAD(tids[i]);
  for (round = 0; round < (calls + ROUND - 1) / ROUND; round++) {
    long count[WORKERS];
    pthread_barrier_wait(&roundDone);
    if (count_since(round == 0 ? NULL : marker, ids, WORKERS, count) != 0) {
      printf("round %d: the previous round's end was evicted\n", round);
      failed = 1;
      memset(count, 0, sizeof count);
    }
    for (i = 0; i < WORKERS; i++) tracedByWorker[i] += count[i];
    snprintf(marker, sizeof marker, "ARMPROBT: round %d", round);
    xtr_trace("ARMPROBT: round %d", round);
    pthread_barrier_wait(&roundCounted);
  }
  for (i = 0; i < WORKERS; i++) {
    pthread_join(workers[i], NULL);
    if (tracedByWorker[i] != calls) {
      printf("thread %d: %ld of %ld calls traced\n", i, tracedByWorker[i], calls);
      failed = 1;
    }
  }
  pthread_join(forking, NULL);
  for (i = 0; i < kidCount; i++) {
    int status = 0, k;
    pid_t pid;
    if (write(goPipe[1], "g", 1) != 1) return 1;
    pid = waitpid(-1, &status, 0);
    for (k = 0; k < kidCount && kids[k] != pid; k++) {
    }
    if (k == kidCount || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      printf("child %d of %d (made %s): status %d\n", k + 1, kidCount,
             k < children / 4 ? "at the first stop"
                              : (k < children / 2 ? "at the second stop" : "after arming"),
             status);
      failed = 1;
    }
  }
  if (kidCount != children) {
    printf("%d of %d children made\n", kidCount, children);
    failed = 1;
  }
  if (failed) return 1;
  printf("arming probe ok\n");
  return 0;
}
