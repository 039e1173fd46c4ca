/* A build system's test program: it makes no heap call. */
int main(void) { return 0; }
