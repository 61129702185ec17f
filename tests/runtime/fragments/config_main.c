/* Runs the checks of the generated check.c: the macro values at run time, the
 * guards balanced; "assert" and "guard" make an assertion or the concurrency
 * guard fail, which aborts with its message when assertions are compiled in. */
int check_main(int argc, char **argv);

int main(int argc, char **argv)
{
    return check_main(argc, argv);
}
