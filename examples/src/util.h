/*
 * Declares the helpers with C linkage, so C and C++ objects link together.
 */
#ifndef EXAMPLE_UTIL_H
#define EXAMPLE_UTIL_H
#ifdef __cplusplus
extern "C" {
#endif
int add(int a, int b);
double area(double w, double h);
void report(const char* what, double value);
#ifdef __cplusplus
}
#endif
#endif
