#!/usr/bin/env bash
# Refuses `co_await` inside an if/while/switch condition or inside a conditional expression
# (`?:`). GCC 12 miscompiles both: when the awaited work really suspends, the coroutine resumes
# through a bad handle. Bind the awaited value to a local first:
#     const auto ready = co_await f();
#     if (ready) { ... }
# Usage: check-co-await.sh [directory or file...] (default: the project's C++ source trees).
# Prints file:line for every hit and exits 1 when there is one.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ $# -eq 0 ]]; then
  set -- "$root/app" "$root/packages" "$root/platform" "$root/linux" "$root/tests"
fi

find "$@" -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) -print0 |
  sort -z |
  xargs -0 -r perl -e '
use strict;
use warnings;

# Comments, string and character literals become blanks (newlines kept, so lines still count).
sub code_only {
    my ($text) = @_;
    my $out = "";
    while ($text =~ m{\G(?:
            (//[^\n]*)
          | (/\*.*?(?:\*/|\z))
          | ((?<![0-9A-Za-z_])(?:u8|[uUL])?R"([^()\\\s]{0,16})\(.*?(?:\)\4"|\z))
          | ("(?:[^"\\\n]|\\.)*"?)
          | ((?<![0-9A-Za-z_])\x27(?:[^\x27\\\n]|\\.)*\x27?)
          | ([^/"\x27RuUL]+|.)
        )}gcsx) {
        if (defined $7) {
            $out .= $7;
        } else {
            (my $blank = $&) =~ s/[^\n]/ /g;
            $out .= $blank;
        }
    }
    return $out;
}

sub line_of { my ($code, $at) = @_; return 1 + (substr($code, 0, $at) =~ tr/\n//); }

my $hits = 0;
for my $file (@ARGV) {
    open(my $fh, "<", $file) or die "$file: $!";
    local $/;
    my $code = code_only(<$fh>);
    close $fh;
    next unless $code =~ /\bco_await\b/;
    my %seen;
    my $report = sub {
        my ($at, $what) = @_;
        my $line = line_of($code, $at);
        return if $seen{$line}++;
        print "$file:$line: co_await inside $what: bind the awaited value to a local first\n";
        $hits++;
    };
    # The condition of if / while / switch: the balanced parentheses after the keyword.
    while ($code =~ /\b(if|while|switch)\s*(?:constexpr\s*)?\(/g) {
        my ($keyword, $start) = ($1, pos($code) - 1);
        my ($depth, $j) = (0, $start);
        for (; $j < length $code; $j++) {
            my $c = substr($code, $j, 1);
            $depth++ if $c eq "(";
            $depth-- if $c eq ")";
            last if $depth == 0;
        }
        my $condition = substr($code, $start, $j - $start + 1);
        if ($condition =~ /\bco_await\b/) {
            $report->($start + $-[0], "the condition of $keyword");
        }
        pos($code) = $start + 1;
    }
    # A conditional expression: from the start of the operand before "?" to the end of the
    # operand after ":", at the same bracket depth.
    while ($code =~ /\?/g) {
        my $at = pos($code) - 1;
        my ($depth, $from, $to) = (0, $at, $at);
        for ($from = $at - 1; $from >= 0; $from--) {
            my $c = substr($code, $from, 1);
            if ($c =~ /[)\]]/) { $depth++; next; }
            if ($c =~ /[(\[]/) { last if $depth == 0; $depth--; next; }
            last if $depth == 0 && $c =~ /[;{},]/;
            last if $depth == 0 && $c eq "=" && substr($code, $from - 1, 1) !~ /[=!<>]/
                && substr($code, $from + 1, 1) ne "=";
        }
        $depth = 0;
        for ($to = $at + 1; $to < length $code; $to++) {
            my $c = substr($code, $to, 1);
            if ($c =~ /[(\[{]/) { $depth++; next; }
            if ($c =~ /[)\]}]/) { last if $depth == 0; $depth--; next; }
            last if $depth == 0 && $c =~ /[;,]/;
        }
        my $expression = substr($code, $from + 1, $to - $from - 1);
        if ($expression =~ /\bco_await\b/) {
            $report->($from + 1 + $-[0], "a conditional expression (?:)");
        }
    }
}
exit($hits ? 1 : 0);
' || exit 1
