# The management script's sbx operations on the simulated server: a VM
# made for them, its power state, snapshots, screenshot and deletion. Takes
# the call's context: root, arg (the options), doc and top (the answer being
# built), add (adds a child element) and fail (answers with an error and
# exits); returns the exit status.
package KdkSimSbx;

use strict;
use warnings;
use File::Path qw(make_path remove_tree);
use KdkSim;
use KdkSimDisk;
use KdkSimQueries;

# Hardware settings the simulation does not model: kept with the VM as the
# caller gave them, never checked.
my @kept = qw(hostname pool floppy switchname efi os cpu bootdisknumber);

my $name_re = qr/^[A-Za-z0-9][A-Za-z0-9._ -]*$/;

# A 1x1 grey PNG: small, but a real image for whoever opens it.
my $png = pack('H*', '89504e470d0a1a0a0000000d4948445200000001000000010800000000'
    . '3a7e9b550000000a49444154789c63680000008200816dd1b6c20000000049454e44ae426082');

sub snapshot_names {
    my ($vm) = @_;
    opendir(my $d, "$vm->{dir}/snapshots") or return ();
    my @s = grep { !/^\./ && -f "$vm->{dir}/snapshots/$_/snap.conf" } readdir $d;
    closedir $d;
    # Newest last: the number in a name is handed out in creation order.
    return sort { ($a =~ /(\d+)$/)[0] <=> ($b =~ /(\d+)$/)[0] } @s;
}

# A copy-on-write snapshot of every disk, like the one a backup takes, so
# that later writes keep its contents for the disk library.
sub create_snapshot {
    my ($c, $vm) = @_;
    my $snap = 'snapshot-' . KdkSim::next_number($c->{root});
    my $dir = "$vm->{dir}/snapshots/$snap";
    make_path($dir);
    my $conf = "vm = $vm->{moref}\n";
    for my $d (@{ $vm->{disks} }) {
        my $error = KdkSimDisk::make_cow_files($dir, $d);
        $c->{fail}->($error) if $error;
        $conf .= "disk = $d->{key} " . scalar @{ KdkSimDisk::journal_ranges($vm, $d->{key}) }
            . " $d->{path}\n";
    }
    KdkSim::write_file_atomic("$dir/snap.conf", $conf);
    return $snap;
}

sub create {
    my ($c) = @_;
    my ($arg, $fail) = @{$c}{qw(arg fail)};
    my ($name, $ds) = @{$arg}{qw(newvmname datastore_name)};
    $fail->('No new VM name was given.') unless defined $name && $name =~ $name_re;
    $fail->('Datastore ' . ($ds // '') . ' not found.')
        unless defined $ds && $ds =~ $name_re && -d "$c->{root}/datastores/$ds";
    $fail->("A virtual machine named $name already exists.")
        if KdkSim::find_vm($c->{root}, 'name', $name);
    $fail->('No disk sizes were given.') unless defined $arg->{disksize};
    my @gb = split /:/, $arg->{disksize}, -1;
    $fail->("Disk sizes must be whole numbers of GB: $arg->{disksize}")
        if !@gb || grep { !/^[1-9]\d{0,5}$/ } @gb;
    for (qw(memory numcpu)) {
        $fail->("--$_ must be a whole number: $arg->{$_}")
            if defined $arg->{$_} && $arg->{$_} !~ /^[1-9]\d*$/;
    }
    my $vm = KdkSim::create_vm($c->{root}, name => $name, datastore => $ds, cbt => 1,
        numcpu => $arg->{numcpu}, memorymb => $arg->{memory},
        disks => [map { { size => $_ << 30 } } @gb]);
    KdkSim::write_file_atomic("$vm->{dir}/sbx.conf",
        join '', map { "$_ = $arg->{$_}\n" } grep { defined $arg->{$_} } @kept);
    $c->{add}->($c->{add}->($c->{top}, 'virtual_machine'), 'uuid', $vm->{uuid});
    return 0;
}

sub delete_vm {
    my ($c) = @_;
    my $uuid = $c->{arg}{vmuuid};
    $c->{fail}->('No virtual machine UUID was given.') unless defined $uuid && length $uuid;
    my $vm = KdkSim::find_vm($c->{root}, 'uuid', $uuid)
        // $c->{fail}->("VM $uuid was not found while deleting the VM.");
    $c->{fail}->("VM $uuid is powered on: power it off before deleting it.")
        if ($vm->{power} // 'off') eq 'on';
    my %dirs = map { (my $d = $_->{file}) =~ s{/[^/]+$}{}; ($d => 1) } @{ $vm->{disks} };
    unlink map { $_->{file} } @{ $vm->{disks} };
    rmdir $_ for keys %dirs;
    remove_tree($vm->{dir});
    return 0;
}

sub sbx {
    my ($c) = @_;
    my ($arg, $fail) = @{$c}{qw(arg fail)};
    my $op = $arg->{operation};
    $fail->('No sbx operation was given.') unless defined $op;
    my $done = sub { $c->{add}->($c->{top}, 'sbx_result', $op); return 0; };
    return create($c) if $op eq 'createvm';
    if ($op eq 'delete') { delete_vm($c); return $done->(); }
    $fail->("Unknown sbx operation $op.") unless grep { $_ eq $op } qw(poweron poweroff
        ispoweredon ispoweredoff createsnapshot revertsnapshot removesnapshot takescreenshot
        verify audit live restore);

    my $uuid = $arg->{vmuuid};
    my $vm = KdkSimQueries::vm_or_fail($c, $uuid);
    my $power = $vm->{power} // 'off';
    if ($op eq 'poweron' || $op eq 'poweroff') {
        $vm->{power} = $op eq 'poweron' ? 'on' : 'off';
        # Powering on is where the caller sizes the VM it runs.
        for ([memory => 'memorymb'], [numcpu => 'numcpu']) {
            my $v = $arg->{$_->[0]};
            next unless $op eq 'poweron' && defined $v;
            $fail->("--$_->[0] must be a whole number: $v") unless $v =~ /^[1-9]\d*$/;
            $vm->{$_->[1]} = $v;
        }
        KdkSim::save_vm($c->{root}, $vm);
    } elsif ($op eq 'ispoweredon' || $op eq 'ispoweredoff') {
        my $want = $op eq 'ispoweredon' ? 'on' : 'off';
        $fail->("VM $uuid is powered $power.") if $power ne $want;
    } elsif ($op eq 'createsnapshot') {
        $c->{add}->($c->{top}, 'snapshot', create_snapshot($c, $vm));
    } elsif ($op eq 'revertsnapshot' || $op eq 'removesnapshot') {
        my @snaps = snapshot_names($vm);
        $fail->("VM $uuid has no snapshot.") unless @snaps;
        # Reverting leaves the list as it is; the disks' contents are not
        # rolled back, since no caller reads them afterwards.
        remove_tree("$vm->{dir}/snapshots/$snaps[-1]") if $op eq 'removesnapshot';
        $c->{add}->($c->{top}, 'snapshot', $snaps[-1]);
    } elsif ($op eq 'takescreenshot') {
        my $to = $arg->{location};
        $fail->('No screenshot location was given.') unless defined $to && length $to;
        open(my $fh, '>:raw', $to) or $fail->("Cannot write the screenshot to $to: $!");
        print $fh $png;
        close $fh or $fail->("Cannot write the screenshot to $to: $!");
    }
    return $done->();
}

1;
