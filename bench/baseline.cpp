// What starting and ending a process costs with the probes' build: the
// benchmark's yardstick.
int main() { return 0; }
