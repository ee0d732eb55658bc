/* A tiny library for the binding tests. Its value starts at 0 whenever the
   library is opened afresh, which shows whether a load really reopened it. */
static int value;

int fixture_get(void) { return value; }
void fixture_set(int v) { value = v; }
int fixture_add(int a, int b) { return a + b; }
