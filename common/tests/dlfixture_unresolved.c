/* A library that needs a symbol nobody provides: opening it with every symbol
   resolved at once must fail. */
extern int kor_fixture_nowhere(void);

int fixture_get(void) { return kor_fixture_nowhere(); }
