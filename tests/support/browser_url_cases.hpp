// Addresses with the serialisation a browser gives them, shared by the parser's test and the check
// against real Chromium.
#pragma once

namespace morvet::test {

// Each input with the `href` a browser's URL parser gives it (empty: the browser refuses it).
struct BrowserUrlCase {
  const char* input;
  const char* href;
};

inline const BrowserUrlCase kBrowserUrls[] = {
    {"https://example.com", "https://example.com/"},
    {"  https://Example.COM:443/a/../b/./c  ", "https://example.com/b/c"},
    {"http://example.com:80/", "http://example.com/"},
    {"http://example.com:8080", "http://example.com:8080/"},
    {"https://de.wikipedia.org/wiki/Köln", "https://de.wikipedia.org/wiki/K%C3%B6ln"},
    {"https://example.com/a b?q=x y#frag ment", "https://example.com/a%20b?q=x%20y#frag%20ment"},
    {"https://bücher.example/", "https://xn--bcher-kva.example/"},
    {"https://EXAMPLE.com/Straße?stadt=Köln", "https://example.com/Stra%C3%9Fe?stadt=K%C3%B6ln"},
    {"https://example.com/search?q=a|b{c}\"d'e", "https://example.com/search?q=a|b{c}%22d%27e"},
    {"https://example.com/p{x}|y`z", "https://example.com/p%7Bx%7D%7Cy%60z"},
    {"https://example.com/%7e/%zz", "https://example.com/%7e/%zz"},
    {"https://example.com/a/%2e%2E/b", "https://example.com/b"},
    {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
    {"https:example.com/x", "https://example.com/x"},
    {"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/"},
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://192.168.0.1./", "http://192.168.0.1/"},
    {"http://[2001:DB8:0:0:0:0:0:1]:8080/", "http://[2001:db8::1]:8080/"},
    {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
    {"https://ex%41mple.com/", "https://example.com/"},
    {"file:///home/me/a b.txt", "file:///home/me/a%20b.txt"},
    {"file://localhost/etc/hosts", "file://localhost/etc/hosts"},
    {"https://example.com/\t\nx", "https://example.com/x"},
    {"http://", ""},
    {"http://example.com:99999/", ""},
    {"http://example.com:8a/", ""},
    {"http://256.0.0.1/", ""},
    {"http://[1::2::3]/", ""},
    {"https://a<b.com/", ""},
};

}  // namespace morvet::test
