// Boost.URL's compiled part built into the program rather than loaded from its shared library:
// the few functions the program uses cost less than one more library to map and relocate at start.
#include <boost/url/src.hpp>
