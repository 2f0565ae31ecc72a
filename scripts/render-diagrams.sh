#!/usr/bin/env bash
# Renders every docs/*.dot to the docs/*.svg beside it with Graphviz's dot.
# The SVGs are committed, so the documentation shows them without Graphviz.
#
#   scripts/render-diagrams.sh            writes docs/*.svg
#   scripts/render-diagrams.sh --check    renders into a temporary folder and
#                                         fails (exit 1, naming the file) when a
#                                         committed SVG is not what its source
#                                         renders; the tests run this
#
# Exits 77 (skipped) when dot is missing: the Debian package graphviz, which
# scripts/install-deps.sh installs.
#
# A render depends on the source and the Graphviz version alone, not on the
# fonts of the machine: dot runs with a plugin folder of its own holding only
# the core renderers and the dot layout, so text is measured with Graphviz's
# built-in metrics instead of through the installed fonts. Two renders of one
# source are byte for byte the same.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
    --check) check=1 ;;
    "") ;;
    *) echo "usage: scripts/render-diagrams.sh [--check]" >&2; exit 2 ;;
esac

if ! command -v dot >/dev/null; then
    echo "render-diagrams: dot is missing (package graphviz, scripts/install-deps.sh)" >&2
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# dot names its plugin folder in its verbose output.
libdir=$(echo 'digraph {}' | LC_ALL=C dot -v -Tcanon 2>&1 >/dev/null |
    sed -n 's/^libdir = "\(.*\)"$/\1/p')
mkdir "$work/plugins"
for plugin in core dot_layout; do
    libraries=("$libdir"/libgvplugin_"$plugin".so*)
    if [ ! -e "${libraries[0]}" ]; then
        echo "render-diagrams: no Graphviz plugin $plugin in '$libdir'" >&2
        exit 1
    fi
    ln -s "${libraries[@]}" "$work/plugins/"
done
export GVBINDIR="$work/plugins" LC_ALL=C
dot -c

render() {
    dot -Tsvg -o "$2" "$1"
}

sources=(docs/*.dot)
if [ ! -e "${sources[0]}" ]; then
    echo "render-diagrams: no docs/*.dot" >&2
    exit 1
fi

status=0
for source in "${sources[@]}"; do
    target="${source%.dot}.svg"
    if [ "$check" -eq 0 ]; then
        render "$source" "$target"
        echo "$target"
        continue
    fi
    rendered="$work/$(basename "$target")"
    render "$source" "$rendered"
    if [ ! -f "$target" ]; then
        echo "render-diagrams: $target is missing; run scripts/render-diagrams.sh and commit it" >&2
        status=1
    elif ! cmp -s "$rendered" "$target"; then
        echo "render-diagrams: $target is not what $source renders" \
            "(dot $(dot -V 2>&1 | sed -n 's/.*version \([^ ]*\).*/\1/p'));" \
            "run scripts/render-diagrams.sh and commit it" >&2
        diff -u "$target" "$rendered" | head -20 >&2 || true
        status=1
    fi
done
exit "$status"
