/* The floor of a whole-program row: a program that starts and exits. */
int main(void) { return 0; }
