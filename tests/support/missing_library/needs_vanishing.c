// A program that cannot start at all where it is copied without its library: the dynamic
// loader ends it before main, as a version built against a library the machine lacks.
int brisel_test_vanishing_answer(void);

int main(void) { return brisel_test_vanishing_answer(); }
