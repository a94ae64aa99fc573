// Beast's separately compiled parts, built once for every target that uses Beast.
#include <boost/beast/src.hpp>
