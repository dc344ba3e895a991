// Boost.URL's sources, compiled once into the library the host and its modules
// share: Debian's Boost 1.81 headers package carries them, and nothing then
// needs libboost_url to link.
#include <boost/url/src.hpp>
