/* A small library that the version resource tests stamp. */
int vexa_stamped_answer(void) { return 42; }
