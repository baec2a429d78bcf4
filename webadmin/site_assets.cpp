/*
 * Holds the administration's stylesheet in the program as one string literal and hands out a
 * reference to its single copy. It covers the header and navigation, the page body and the narrow
 * main box, tables, the figure tiles, the error and done notices, form inputs, the chart and the
 * grey legend text.
 */
#include "webadmin/site_assets.h"

namespace vorn::webadmin {

const std::string& adminStylesheet() {
  // A function-local static is built once on the first call, even when threads race to make it,
  // and it lives until the process ends, so the returned reference never dangles.
  static const std::string css = R"css(
body { font-family: system-ui, sans-serif; margin: 0; color: #1d232b; background: #f6f7f9; }
header { display: flex; justify-content: space-between; align-items: center;
         background: #243447; color: #fff; padding: 0.5em 1.2em; }
header nav a { color: #d8e2ee; margin-right: 1.2em; text-decoration: none; }
header nav a[aria-current] { color: #fff; font-weight: bold; border-bottom: 2px solid #7fb3e6; }
.brand { font-weight: bold; margin-right: 1.6em; letter-spacing: 0.1em; }
.signout span { margin-right: 0.8em; }
main { padding: 1em 1.6em; }
main.narrow { max-width: 26em; margin: 3em auto; background: #fff; border-radius: 6px;
              box-shadow: 0 1px 4px #0002; }
h1 { font-size: 1.4em; }
h2 { font-size: 1.1em; margin-top: 1.6em; }
table { border-collapse: collapse; background: #fff; }
th, td { padding: 0.35em 0.8em; border-bottom: 1px solid #e1e5ea; text-align: left; }
th a { color: inherit; }
td.number, th.number { text-align: right; }
.figures { display: flex; flex-wrap: wrap; gap: 1em; }
.figure { background: #fff; padding: 0.8em 1.2em; border-radius: 6px; box-shadow: 0 1px 3px #0001;
          min-width: 9em; }
.figure .value { font-size: 1.8em; font-weight: bold; }
.figure .label { color: #5a6570; }
.error { color: #a40e26; background: #fde8eb; padding: 0.5em 0.8em; border-radius: 4px; }
.done { color: #14532d; background: #e3f6e8; padding: 0.5em 0.8em; border-radius: 4px; }
.warning { color: #7a4a00; }
form.inline { display: inline; }
label { display: block; margin: 0.6em 0 0.2em; }
input[type=text], input[type=password], input[type=number], input[type=date], select {
  padding: 0.35em; min-width: 14em; }
button { padding: 0.35em 0.9em; margin-top: 0.6em; cursor: pointer; }
.pages a, .pages span { margin-right: 0.6em; }
svg.chart { background: #fff; border-radius: 6px; box-shadow: 0 1px 3px #0001; }
.legend { color: #5a6570; font-size: 0.9em; }
)css";
  // The .legend rule above styles the help text under each settings form and the closing note on
  // that page.
  return css;
}

}  // namespace vorn::webadmin
