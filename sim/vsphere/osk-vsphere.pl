#!/usr/bin/perl
# Management script of the simulated vSphere server: the script protocol
# (argument list, VMPASSWD, XML answer on standard output, exit status)
# over the state of the sim root named by vddk.config in this directory.
use strict;
use warnings;
use Cwd qw(abs_path);
use File::Basename qw(dirname);
use File::Path qw(make_path remove_tree);
use XML::LibXML;

my $here;
BEGIN { $here = dirname(abs_path($0)); }
use lib $here;
use KdkSim;
use KdkSimDisk;
use KdkSimQueries;
use KdkSimSbx;

# Flags stand alone; every other option takes the next item as its value,
# and one left without a value is refused, as a real script's parser would.
my %flag = map { $_ => 1 } qw(backup restore disklist sbx);
my (%arg, $missing);
for (my $i = 0; $i < @ARGV; $i++) {
    my ($name) = $ARGV[$i] =~ /^--(.+)$/ or next;
    if ($flag{$name}) {
        $arg{$name} = '';
    } elsif ($i + 1 < @ARGV && $ARGV[$i + 1] !~ /^--/) {
        $arg{$name} = $ARGV[++$i];
    } else {
        $missing //= $name;
    }
}

my $op = exists $arg{backup} ? 'backup' : exists $arg{removesnap} ? 'removesnap'
    : exists $arg{restore} ? 'restore' : exists $arg{disklist} ? 'disklist'
    : exists $arg{kpxcmd} ? 'kpxcmd' : exists $arg{containertype} ? 'container'
    : exists $arg{sbx} ? 'sbx' : 'unknown';

my ($conf) = KdkSim::read_conf("$here/vddk.config");
my $root = $conf && $conf->{'sim.root'};
my $faults = $root ? KdkSim::faults($root) : {};
KdkSim::record_call($root, \@ARGV) if $root && -d $root;

my $doc = XML::LibXML::Document->new('1.0', 'UTF-8');
my $top = $doc->createElement('keldrake_response');
$doc->setDocumentElement($top);

sub add {
    my ($parent, $name, $text) = @_;
    my $el = $doc->createElement($name);
    $el->appendText($text) if defined $text;
    $parent->appendChild($el);
    return $el;
}

# Prints the answer as the faults of OP say and exits with STATUS.
sub answer {
    my ($status) = @_;
    my $f = "script.$op";
    if (my $drop = $faults->{"$f.drop"}) { $_->unbindNode for $doc->findnodes("//$drop") }
    if (my $blank = $faults->{"$f.blank"}) { $_->removeChildNodes for $doc->findnodes("//$blank") }
    my $out = $doc->toString(1);
    sleep $faults->{"$f.sleep"} if $faults->{"$f.sleep"};
    my $kind = $faults->{"$f.output"} // '';
    $out = "this is not XML <<<\n" if $kind eq 'garbage';
    $out = '' if $kind eq 'empty';
    # Declared in an encoding whose converter refuses the bytes that follow.
    $out = qq{<?xml version="1.0" encoding="ISO-2022-JP"?>\n<keldrake_response>\xff\xfe\x80</keldrake_response>\n}
        if $kind eq 'misencoded';
    $status = $faults->{"$f.exit"} if defined $faults->{"$f.exit"};
    $| = 1;
    print $out;
    exit $status;
}

sub fail {
    my ($text) = @_;
    my $e = add($top, 'keldrake_error');
    add($e, 'error_message', $text);
    answer(1);
}

fail("No simulated server is configured in $here/vddk.config.") unless $root && -d $root;
fail("Option --$missing requires a value.") if defined $missing;
my $srv = KdkSim::server($root);
fail('Cannot complete login due to an incorrect user name or password.')
    unless defined $arg{server} && $arg{server} eq $srv->{server}
    && defined $arg{username} && $arg{username} eq $srv->{user}
    && defined $ENV{VMPASSWD} && $ENV{VMPASSWD} eq $srv->{password};

sub vm_by_uuid {
    my ($uuid) = @_;
    fail('No virtual machine UUID was given.') unless defined $uuid && length $uuid;
    return KdkSim::find_vm($root, 'uuid', $uuid) // fail("Virtual machine with UUID $uuid not found.");
}

sub journal_seq { return scalar @{ KdkSimDisk::journal_ranges($_[0], $_[1]) }; }

sub do_backup {
    my $vm = vm_by_uuid($arg{vmuuid});
    my %exclude = map { $_ => 1 } grep { /^\d+$/ }
        split /[\s,;:]+/, ($arg{exclude} // 'empty') eq 'empty' ? '' : $arg{exclude};
    my %given;
    if (defined $arg{change_ids} && length $arg{change_ids}) {
        my @p = split /:/, $arg{change_ids};
        while (@p >= 2) { my ($k, $id) = splice @p, 0, 2; $given{$k} = $id; }
    }
    my $committed = KdkSimDisk::committed($vm);
    my $hash = KdkSim::hardware_hash($vm);
    add($top, 'vm_hardware_hash', $hash);
    my $changed_hw = defined $arg{hardware_hash} && $arg{hardware_hash} ne $hash;
    add($top, 'promote_next_backup', $changed_hw ? 'true' : 'false');
    add($top, 'promote_next_backup_reason', "The virtual machine's hardware changed.") if $changed_hw;
    add(add($top, 'vm_info'), 'vm_moref', $vm->{moref});

    # Templates cannot be snapshot; a caller that backs up as a template
    # reads the live disks and never removes anything, so it gets none either.
    my ($snap, $snapdir);
    my $istemplate = $arg{istemplate} // 'NO';
    if (!$vm->{template} && $istemplate =~ /^NO/) {
        $snap = 'snapshot-' . KdkSim::next_number($root);
        $snapdir = "$vm->{dir}/snapshots/$snap";
        make_path($snapdir);
        add(add($top, 'snapshot'), 'snap_moref', $snap);
    }
    add($top, 'currentChangeTrackingEnabled', $vm->{cbt} ? 'true' : 'false');
    add($top, 'bestTransportMode', 'true');
    my $disks = $doc->createElement('disks');
    my ($size, $snapconf, $n) = (0, '', 0);
    for my $d (@{ $vm->{disks} }) {
        $n++;
        my $seq = journal_seq($vm, $d->{key});
        my $id = "$d->{tag}/$seq";
        if ($snapdir) {
            my $error = KdkSimDisk::make_cow_files($snapdir, $d);
            fail($error) if $error;
            $snapconf .= "disk = $d->{key} $seq $d->{path}\n";
            $snapconf .= "commit = $d->{key} $id\n" if $vm->{cbt};
        }
        next if $exclude{$d->{key}};
        my $de = add($disks, 'disk');
        add($de, 'key', $d->{key});
        add($de, 'capacityInKB', int($d->{capacity} / 1024));
        add($de, 'fileName', $d->{path});
        add($de, 'label', "Hard disk $n");
        add($de, 'changeTrackingEnabled', $vm->{cbt} ? 'true' : 'false');
        if (!$vm->{cbt}) {
            $size += $d->{capacity};
            next;
        }
        my $base = $given{$d->{key}};
        my ($areas, $skipped) = (undef, 0);
        if (defined $base && $base ne '*') {
            my ($tag, $from) = $base =~ m{^(.+)/(\d+)$};
            if ($committed->{"$d->{key} $base"} && $tag eq $d->{tag} && $from <= $seq) {
                my $r = KdkSimDisk::journal_ranges($vm, $d->{key});
                $areas = KdkSimDisk::merge_blocks([@$r[$from .. $seq - 1]], $d->{capacity});
            } else {
                $skipped = 1;
            }
        }
        $areas //= KdkSimDisk::data_areas($d);
        add($de, 'changeTrackingSkipped', $skipped ? 'true' : 'false');
        add($de, 'changeId', $id);
        my $ca = add($de, 'changed_disk_areas');
        add($ca, 'num_areas', scalar @$areas);
        for my $a (@$areas) {
            my $ae = add($ca, 'changed_disk_area');
            add($ae, 'start', $a->[0]);
            add($ae, 'length', $a->[1]);
            $size += $a->[1] unless $skipped;
        }
        $size += $d->{capacity} if $skipped;
    }
    KdkSim::write_file_atomic("$snapdir/snap.conf", "vm = $vm->{moref}\n$snapconf") if $snapdir;
    add($top, 'backupSizeMb', int(($size + (1 << 20) - 1) / (1 << 20)));
    add(add($top, 'consolidate_helper_info'), 'consolidate_helper_snapshot_present', 0);
    $top->appendChild($disks);
    $top->appendChild(KdkSim::config_element($doc, $vm));
    answer(0);
}

sub do_removesnap {
    my $vm = vm_by_uuid($arg{uuid});
    my $snap = $arg{removesnap};
    my $dir = "$vm->{dir}/snapshots/$snap";
    fail("Snapshot $snap not found.") if $snap eq '' || $snap =~ m{/|^\.} || !-f "$dir/snap.conf";
    my $status = $arg{backupstatus} // '';
    if ($status eq 'SUCCESS') {
        my (undef, $lines) = KdkSim::read_conf("$dir/snap.conf");
        my @c = map { "$_->[1]\n" } grep { $_->[0] eq 'commit' } @$lines;
        open(my $fh, '>>', "$vm->{dir}/committed") or fail("Cannot record change ids: $!");
        print $fh @c;
        close $fh;
    }
    remove_tree($dir);
    add($top, 'removed_snapshot', $snap);
    answer(0);
}

sub do_restore {
    my ($name, $ds, $file) = @arg{qw(newvmname datastore_name xml_filename)};
    fail('No new VM name was given.') unless defined $name && $name =~ /^[A-Za-z0-9][A-Za-z0-9._ -]*$/;
    fail("Datastore $ds not found.") unless defined $ds && $ds =~ /^[A-Za-z0-9][A-Za-z0-9._ -]*$/
        && -d "$root/datastores/$ds";
    fail("A virtual machine named $name already exists.") if KdkSim::find_vm($root, 'name', $name);
    my $cfg = eval { XML::LibXML->load_xml(location => $file // '') }
        or fail('Cannot read the virtual machine configuration.');
    my $vme = $cfg->documentElement;
    my ($hw) = $vme->findnodes('hardware');
    fail('The configuration has no hardware.') unless $hw;
    my @disks;
    for my $vd ($hw->findnodes('devices/VirtualDisk')) {
        my ($key, $kb, $uuid) = map { $vd->findvalue($_) } qw(key capacityInKB backing/uuid);
        fail('A disk of the configuration lacks its key, capacity or UUID.')
            unless $key =~ /^\d+$/ && $kb =~ /^\d+$/ && $kb > 0 && length $uuid;
        push @disks, { key => $key, size => $kb * 1024, uuid => $uuid };
    }
    my $vm = KdkSim::create_vm($root, name => $name, datastore => $ds, cbt => 1,
        template => ($arg{astemplate} // '') =~ /^YES/ ? 1 : 0, disks => \@disks,
        numcpu => $hw->findvalue('numCPU') || 1, memorymb => $hw->findvalue('memoryMB') || 1024);
    my $r = add($top, 'keldrake_restore');
    add($r, 'vm_moref', $vm->{moref});
    add($r, 'uuid', $vm->{uuid});
    my $files = add($r, 'disk_files');
    for my $d (@{ $vm->{disks} }) {
        my $f = add($files, 'disk_file');
        add($f, 'key', $d->{key});
        add($f, 'fileName', $d->{path});
    }
    answer(0);
}

if ($op eq 'backup') { do_backup() }
elsif ($op eq 'removesnap') { do_removesnap() }
elsif ($op eq 'restore') { do_restore() }
elsif ($op =~ /^(disklist|container|kpxcmd|sbx)$/) {
    my %call = (disklist => \&KdkSimQueries::disklist, container => \&KdkSimQueries::container,
        kpxcmd => \&KdkSimQueries::kpxcmd, sbx => \&KdkSimSbx::sbx);
    answer($call{$op}->({ root => $root, arg => \%arg, doc => $doc, top => $top,
        add => \&add, fail => \&fail }));
}
fail("The operation is not supported by the simulated server.");
