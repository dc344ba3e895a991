// Boost.URL's sources, compiled into the host: Debian's Boost 1.81 headers
// package carries them, and the host then needs no libboost_url to link.
#include <boost/url/src.hpp>
