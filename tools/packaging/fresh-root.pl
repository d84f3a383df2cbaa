#!/usr/bin/perl
# Lays out a fresh Debian root made of packages installed on this machine:
# the given packages and everything they depend on (Depends, Pre-Depends;
# the first installed alternative or provider), with their files and a dpkg
# database that knows exactly these packages, their maintainer scripts and
# trigger interests. dpkg --root can then install further packages into it
# and checks their dependencies against it.
# Usage: fresh-root.pl ROOT PACKAGE-OR-DEPENDS-LINE...
# Alternative groups naming a package listed in FRESH_ROOT_SKIP (separated
# by blanks: the packages about to be installed) are left out.
use strict;
use warnings;

my ($root, @wanted) = @ARGV;
die "usage: $0 ROOT PACKAGE...\n" unless $root && @wanted;
my $admin = "/var/lib/dpkg";

# The installed packages: name -> stanza, and who provides what.
my (%stanza, %field, %provider);
{
  local $/ = "";
  open(my $fh, '<', "$admin/status") or die "$admin/status: $!\n";
  while (my $s = <$fh>) {
    my %f;
    my $key;
    for my $line (split /\n/, $s) {
      if ($line =~ /^([\w-]+):\s*(.*)$/) { $key = $1; $f{$key} = $2; }
      elsif (defined $key) { $f{$key} .= "\n$line"; }
    }
    next unless $f{Package} && ($f{Status} // '') =~ /\binstalled$/ && ($f{Status} // '') =~ /ok installed/;
    my $name = $f{Package};
    next if exists $stanza{$name};  # one architecture is enough
    $s =~ s/\n*$/\n/;
    $stanza{$name} = $s;
    $field{$name} = \%f;
    for my $p (split /\s*,\s*/, $f{Provides} // '') {
      $p =~ s/\s*\(.*\)//;
      push @{$provider{$p}}, $name;
    }
  }
}

sub pick {  # one alternative group "a (>= 1) | b" -> an installed package
  my ($group) = @_;
  for my $alt (split /\s*\|\s*/, $group) {
    (my $name = $alt) =~ s/\s*\(.*\)//;
    $name =~ s/:\w+$//;
    $name =~ s/^\s+|\s+$//g;
    return $name if exists $stanza{$name};
    return $provider{$name}[0] if $provider{$name};
  }
  return undef;
}

my %skip = map { $_ => 1 } split ' ', ($ENV{FRESH_ROOT_SKIP} // '');
my (%chosen, @queue);
for my $w (@wanted) {
  for my $group (split /\s*,\s*/, $w) {
    next unless $group =~ /\S/;
    next if grep { my $n = $_; $n =~ s/\s*\(.*\)//; $n =~ s/^\s+|\s+$//g; $skip{$n} } split /\s*\|\s*/, $group;
    my $p = pick($group) or die "fresh-root: nothing installed satisfies '$group'\n";
    push @queue, $p;
  }
}
while (defined(my $p = shift @queue)) {
  next if $chosen{$p}++;
  for my $dep (grep { defined } @{$field{$p}}{qw(Pre-Depends Depends)}) {
    for my $group (split /\s*,\s*/, $dep) {
      my $q = pick($group) or die "fresh-root: $p needs '$group', not installed here\n";
      push @queue, $q unless $chosen{$q};
    }
  }
}

# The files: every non-directory path the packages own (through the usr-merge
# links the root gets like this machine), copied with tar.
my @info;
opendir(my $dh, "$admin/info") or die "$admin/info: $!\n";
my @all_info = readdir($dh);
closedir($dh);
open(my $list, '>', "$root.files") or die "$root.files: $!\n";
for my $p (sort keys %chosen) {
  my @mine = grep { /^\Q$p\E(:[\w-]+)?\.[\w-]+$/ } @all_info;
  push @info, @mine;
  for my $l (grep { /\.list$/ } @mine) {
    open(my $fh, '<', "$admin/info/$l") or die "$l: $!\n";
    while (my $path = <$fh>) {
      chomp $path;
      next if $path eq '/.' || $path eq '';
      # Directories are the root's own; the merged-/usr links are made above.
      next if -d $path && (!-l $path || $path =~ m{^/[^/]+$});
      next unless -e $path || -l $path;
      $path =~ s{^/}{};
      print $list "$path\n";
    }
  }
}
close($list);
# The merged-/usr links of this machine point into directories the files
# then land in.
for my $link (qw(bin lib lib32 lib64 sbin)) {
  next unless -l "$root/$link";
  my $target = readlink("$root/$link");
  system('mkdir', '-p', "$root/$target") == 0 or die "fresh-root: mkdir $target\n";
}
# Hard links on the same file system (nothing in the root is ever changed in
# place: dpkg and ldconfig replace files, and directories are the root's
# own), a copy otherwise.
my $same_fs = (stat('/usr'))[0] == (stat($root))[0];
if ($same_fs) {
  system("cd / && xargs -d '\\n' cp -P -l --parents -t '$root' < '$root.files'") == 0
    or die "fresh-root: linking the files failed\n";
} else {
  system('tar', '-C', '/', '--no-recursion', '-cf', "$root.tar", '-T', "$root.files") == 0
    or die "fresh-root: tar failed\n";
  system('tar', '-C', $root, '-xf', "$root.tar") == 0 or die "fresh-root: untar failed\n";
  unlink "$root.tar";
}
unlink "$root.files";

# The dpkg database.
system('mkdir', '-p', map { "$root$admin/$_" } qw(info updates triggers)) == 0 or die "fresh-root: mkdir\n";
open(my $st, '>', "$root$admin/status") or die $!;
print $st "$stanza{$_}\n" for sort keys %chosen;
close($st);
open(my $av, '>', "$root$admin/available") or die $!;
close($av);
system('cp', '-a', (map { "$admin/info/$_" } @info), "$root$admin/info/") == 0 or die "fresh-root: cp info\n";
opendir($dh, "$admin/triggers") or die $!;
for my $t (grep { !/^(\.|\.\.|Lock|Unincorp)$/ } readdir($dh)) {
  open(my $in, '<', "$admin/triggers/$t") or next;
  my @keep;
  while (my $line = <$in>) {
    my @w = split ' ', $line;
    my $who = $t eq 'File' ? $w[1] : $w[0];
    next unless defined $who;
    (my $name = $who) =~ s{[:/].*}{};
    push @keep, $line if $chosen{$name};
  }
  close($in);
  next unless @keep || $t eq 'File';
  open(my $out, '>', "$root$admin/triggers/$t") or die $!;
  print $out @keep;
  close($out);
}
closedir($dh);
open(my $un, '>', "$root$admin/triggers/Unincorp") or die $!;
close($un);
print join("\n", sort keys %chosen), "\n";
