/* The library a service bundles and unpacks into a temporary folder to load
 * it, as JNA or a native transport does. */
int halvane_native_answer(void)
{
    return 42;
}
