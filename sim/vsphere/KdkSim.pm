# State of the simulated server, shared by the admin tool (vsphere-sim) and
# the stand-in management script (osk-vsphere.pl). The layout under a sim
# root, which the stand-in disk library reads as well:
#   server.conf                 server, user, password, mode (vcenter|esx)
#   counter                     last number handed out for a moref
#   faults.conf                 injected faults, KEY=VALUE per line
#   datastores/DS/...           disk flat files ("[DS] rel/path")
#   vms/MOREF/vm.conf           name, uuid, moref, template, cbt, numcpu,
#                               memorymb, and "disk = KEY UUID TAG PATH" lines
#   vms/MOREF/journal-KEY       one "FIRST LAST" line (64 KiB blocks) per write
#   vms/MOREF/committed         "KEY CHANGEID" lines usable as a base
#   vms/MOREF/snapshots/SNAP/   snap.conf, KEY.map and KEY.cow per disk
package KdkSim;

use strict;
use warnings;
use Fcntl qw(:DEFAULT :flock SEEK_SET);
use File::Path qw(make_path remove_tree);
use Digest::SHA qw(sha1_hex);
use JSON::PP;


sub read_conf {
    my ($path) = @_;
    open(my $fh, '<', $path) or return;
    my (%h, @lines);
    while (my $l = <$fh>) {
        chomp $l;
        next if $l =~ /^\s*(#|$)/;
        my ($k, $v) = $l =~ /^\s*([^=]+?)\s*=\s*(.*?)\s*$/ or next;
        $h{$k} = $v;
        push @lines, [$k, $v];
    }
    close $fh;
    return (\%h, \@lines);
}

sub write_file_atomic {
    my ($path, $text) = @_;
    my $tmp = "$path.tmp.$$";
    open(my $fh, '>', $tmp) or die "cannot write $tmp: $!\n";
    print $fh $text;
    close $fh or die "cannot write $tmp: $!\n";
    rename $tmp, $path or die "cannot rename $tmp: $!\n";
}

sub server {
    my ($root) = @_;
    my ($h) = read_conf("$root/server.conf") or die "$root is not a sim root\n";
    return $h;
}

# Next number for a moref, unique within the sim root.
sub next_number {
    my ($root) = @_;
    sysopen(my $fh, "$root/counter", O_RDWR | O_CREAT) or die "counter: $!\n";
    flock($fh, LOCK_EX) or die "counter: $!\n";
    my $n = <$fh> // 0;
    chomp $n;
    $n = ($n || 0) + 1;
    seek($fh, 0, SEEK_SET);
    truncate($fh, 0);
    print $fh "$n\n";
    close $fh;
    return $n;
}

sub new_uuid {
    my ($prefix) = @_;
    my $hex = join '', map { sprintf '%04x', int(rand(65536)) } 1 .. 8;
    substr($hex, 0, length $prefix) = $prefix if $prefix;
    return join '-', substr($hex, 0, 8), substr($hex, 8, 4), substr($hex, 12, 4),
        substr($hex, 16, 4), substr($hex, 20, 12);
}

sub datastore_file {
    my ($root, $path) = @_;
    my ($ds, $rel) = $path =~ /^\[([^\]\/]+)\] (.+)$/ or die "bad datastore path $path\n";
    die "bad datastore path $path\n" if $ds =~ /^\./ || grep { $_ eq '..' || $_ eq '.' || $_ eq '' } split m{/}, $rel, -1;
    return "$root/datastores/$ds/$rel";
}

sub vm_dir { my ($root, $moref) = @_; return "$root/vms/$moref"; }

sub load_vm {
    my ($root, $moref) = @_;
    my ($h, $lines) = read_conf(vm_dir($root, $moref) . '/vm.conf') or return;
    my %vm = (%$h, dir => vm_dir($root, $moref), disks => []);
    for my $l (@$lines) {
        next unless $l->[0] eq 'disk';
        my ($key, $uuid, $tag, $path) = $l->[1] =~ /^(\d+) (\S+) (\S+) (.+)$/ or next;
        my $file = datastore_file($root, $path);
        push @{ $vm{disks} }, { key => $key, uuid => $uuid, tag => $tag, path => $path,
            file => $file, capacity => (-s $file) // 0 };
    }
    delete $vm{disk};
    return \%vm;
}

sub save_vm {
    my ($root, $vm) = @_;
    make_path($vm->{dir});
    my $text = '';
    for my $k (qw(name uuid moref template cbt numcpu memorymb guestid power)) {
        $text .= "$k = $vm->{$k}\n" if defined $vm->{$k};
    }
    $text .= "disk = $_->{key} $_->{uuid} $_->{tag} $_->{path}\n" for @{ $vm->{disks} };
    write_file_atomic("$vm->{dir}/vm.conf", $text);
}

sub all_vms {
    my ($root) = @_;
    opendir(my $d, "$root/vms") or return ();
    my @vms = grep { defined } map { load_vm($root, $_) } grep { !/^\./ } readdir $d;
    closedir $d;
    return @vms;
}

sub find_vm {
    my ($root, $field, $value) = @_;
    for my $vm (all_vms($root)) {
        return $vm if defined $vm->{$field} && lc $vm->{$field} eq lc $value;
    }
    return;
}

# Appends one JSON line for a run of the management script: its argument
# list after the path and which password variables it saw. Never the values:
# tests read this file, and a password in it would be one more copy to leak.
sub record_call {
    my ($root, $args) = @_;
    my $srv = eval { server($root) } // {};
    my $line = JSON::PP->new->canonical->encode({
        args => [@$args],
        vmpasswd => defined $ENV{VMPASSWD} ? JSON::PP::true : JSON::PP::false,
        vmgospasswd => defined $ENV{VMGOSPASSWD} ? JSON::PP::true : JSON::PP::false,
        vmpasswd_matches => defined $ENV{VMPASSWD} && defined $srv->{password}
            && $ENV{VMPASSWD} eq $srv->{password} ? JSON::PP::true : JSON::PP::false,
    }) . "\n";
    sysopen(my $fh, "$root/calls.jsonl", O_WRONLY | O_APPEND | O_CREAT) or die "calls: $!\n";
    flock($fh, LOCK_EX) or die "calls: $!\n";
    syswrite($fh, $line) == length $line or die "calls: $!\n";
    close $fh;
}

sub faults {
    my ($root) = @_;
    my ($h) = read_conf("$root/faults.conf");
    return $h // {};
}

# Creates a VM with disks of the given sizes in bytes; returns it.
sub create_vm {
    my ($root, %a) = @_;
    my $srv = server($root);
    my $n = next_number($root);
    my $moref = $srv->{mode} eq 'esx' ? "$n" : "vm-$n";
    my $ds = $a{datastore} // 'datastore1';
    my $vm = { name => $a{name}, uuid => $a{uuid} // new_uuid('42'), moref => $moref,
        template => $a{template} ? 1 : 0, cbt => $a{cbt} ? 1 : 0,
        numcpu => $a{numcpu} // 1, memorymb => $a{memorymb} // 1024,
        guestid => $a{guestid} // 'otherGuest64', dir => vm_dir($root, $moref), disks => [] };
    make_path("$root/datastores/$ds/$a{name}");
    my $i = 0;
    for my $d (@{ $a{disks} }) {
        my $path = "[$ds] $a{name}/$a{name}" . ($i ? "_$i" : '') . '.vmdk';
        my $file = datastore_file($root, $path);
        die "disk file $file already exists\n" if -e $file;
        open(my $fh, '>', $file) or die "cannot create $file: $!\n";
        truncate($fh, $d->{size}) or die "cannot size $file: $!\n";
        close $fh;
        push @{ $vm->{disks} }, { key => $d->{key} // 2000 + $i, uuid => $d->{uuid} // new_uuid('6000c29'),
            tag => sprintf('%08x-%04x', int(rand(2**32)), $n), path => $path, file => $file,
            capacity => $d->{size} };
        $i++;
    }
    save_vm($root, $vm);
    return $vm;
}

sub hardware_hash {
    my ($vm) = @_;
    return sha1_hex(join ';', $vm->{numcpu} // '', $vm->{memorymb} // '',
        map { "$_->{key}:$_->{capacity}" } @{ $vm->{disks} });
}

# The VM's configuration as a virtual_machine element.
sub config_element {
    my ($doc, $vm) = @_;
    my $e = sub {
        my ($parent, $name, $text) = @_;
        my $el = $doc->createElement($name);
        $el->appendText($text) if defined $text;
        $parent->appendChild($el);
        return $el;
    };
    my $root = $doc->createElement('virtual_machine');
    $e->($root, 'name', $vm->{name});
    $e->($root, 'uuid', $vm->{uuid});
    $e->($root, 'guestId', $vm->{guestid} // 'otherGuest64');
    $e->($root, 'template', $vm->{template} ? 'true' : 'false');
    my $hw = $e->($root, 'hardware');
    $e->($hw, 'numCPU', $vm->{numcpu} // 1);
    $e->($hw, 'memoryMB', $vm->{memorymb} // 1024);
    my $devs = $e->($hw, 'devices');
    my $ctl = $e->($devs, 'VirtualSCSIController');
    $e->($ctl, 'key', 1000);
    $e->($ctl, 'busNumber', 0);
    my $i = 0;
    for my $d (@{ $vm->{disks} }) {
        my $vd = $e->($devs, 'VirtualDisk');
        $e->($vd, 'key', $d->{key});
        $e->($vd, 'label', 'Hard disk ' . ($i + 1));
        $e->($vd, 'capacityInKB', int($d->{capacity} / 1024));
        $e->($vd, 'controllerKey', 1000);
        $e->($vd, 'unitNumber', $i++);
        my $b = $e->($vd, 'backing');
        $e->($b, 'fileName', $d->{path});
        $e->($b, 'diskMode', 'persistent');
        $e->($b, 'thinProvisioned', 'true');
        $e->($b, 'uuid', $d->{uuid});
    }
    return $root;
}

1;
