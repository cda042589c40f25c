/* The daemon for cost measurements: it does nothing and exits at once, so
 * that what is measured is the launcher. */
int main(void)
{
	return 0;
}
