#!/usr/bin/perl
# Writes a small MaxMind DB file for tests: perl write_mmdb.pl OUT.mmdb < layout.json
#
# layout.json:
#   {"database_type": "Test-ASN", "ip_version": 6,
#    "types": {"autonomous_system_number": "uint32", "country": "map", "iso_code": "utf8_string", ...},
#    "records": [{"network": "203.0.113.0/24", "data": {...}}, ...]}
#
# Every key of a record's data (at any depth) needs a type in "types" (the writer's type names: utf8_string,
# uint16, uint32, uint64, int32, map, array, ...). IPv4 networks in an IPv6 database land where readers look
# IPv4 addresses up; with "alias_ipv4": true the IPv4-mapped and 6to4 ranges are aliased to them as well.
# Exits 0 when the file is written; a missing Perl module or a bad layout ends it with a message and status 2.
use strict;
use warnings;

use JSON::PP;
use MaxMind::DB::Writer::Tree;

my $out = shift @ARGV or die "usage: write_mmdb.pl OUT.mmdb < layout.json\n";
my $text = do { local $/; <STDIN> };
my $layout = JSON::PP->new->utf8->decode($text);
my %types = %{ $layout->{types} || {} };

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => $layout->{ip_version} || 6,
    record_size           => 24,
    database_type         => $layout->{database_type} || 'Test',
    languages             => ['en'],
    description           => { en => 'written by the WAF tests' },
    map_key_type_callback => sub { $types{ $_[0] } or die "no type for key $_[0]\n" },
    alias_ipv6_to_ipv4    => $layout->{alias_ipv4} ? 1 : 0,
    # The tests use the documentation ranges, which the writer would otherwise leave out.
    remove_reserved_networks => 0,
);
for my $r (@{ $layout->{records} || [] }) {
    $tree->insert_network($r->{network}, $r->{data});
}
open(my $fh, '>:raw', $out) or die "open $out: $!\n";
$tree->write_tree($fh);
close($fh) or die "close $out: $!\n";
exit 0;
