#!/usr/bin/perl
# Reads TAP on standard input as a strict consumer does (TAP::Parser, with
# every line that is no TAP an error) and prints its counts:
#   tests=N passed=N failed=N skipped=N
# or one "FAIL ..." line per problem (exit status 1).
use strict;
use warnings;
use TAP::Parser;

my $tap = do { local $/; <STDIN> };
my @problems;
push @problems, "the first line is not \"TAP version 13\"" unless $tap =~ /\ATAP version 13\n/;
my $parser = TAP::Parser->new({ tap => $tap });
my %count = (tests => 0, passed => 0, failed => 0, skipped => 0);
while (my $result = $parser->next) {
  push @problems, "not TAP: " . $result->as_string if $result->is_unknown;
  push @problems, "bail out: " . $result->as_string if $result->is_bailout;
  push @problems, "a YAML block that is no mapping" if $result->is_yaml && ref($result->data) ne "HASH";
  next unless $result->is_test;
  $count{tests}++;
  if ($result->has_skip) { $count{skipped}++ }
  elsif ($result->is_actual_ok) { $count{passed}++ }
  else { $count{failed}++ }
}
push @problems, "parse error: $_" for $parser->parse_errors;
push @problems, "no good plan" unless $parser->is_good_plan;
push @problems, "version " . ($parser->version // "none") unless ($parser->version // 0) == 13;
if (@problems) {
  print "FAIL $_\n" for @problems;
  exit 1;
}
print join(" ", map { "$_=$count{$_}" } qw(tests passed failed skipped)), "\n";
