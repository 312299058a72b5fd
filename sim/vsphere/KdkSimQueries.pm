# The management script's inventory queries and sbx operations on the
# simulated server. Each takes the call's context: root, arg (the options),
# doc and top (the answer being built), add (adds a child element) and fail
# (answers with an error and exits); each returns the exit status.
package KdkSimQueries;

use strict;
use warnings;
use File::Path qw(remove_tree);
use KdkSim;

sub vm_or_fail {
    my ($c, $uuid) = @_;
    $c->{fail}->('No virtual machine UUID was given.') unless defined $uuid && length $uuid;
    return KdkSim::find_vm($c->{root}, 'uuid', $uuid)
        // $c->{fail}->("Virtual machine with UUID $uuid not found.");
}

sub vm_summary {
    my ($c, $parent, $vm) = @_;
    my $add = $c->{add};
    my $e = $add->($parent, 'vm');
    $add->($e, 'name', $vm->{name});
    $add->($e, 'uuid', $vm->{uuid});
    $add->($e, 'moref', $vm->{moref});
    $add->($e, 'template', $vm->{template} ? 'true' : 'false');
    $add->($e, 'powerState', ($vm->{power} // 'off') eq 'on' ? 'poweredOn' : 'poweredOff');
    $add->($e, 'numDisks', scalar @{ $vm->{disks} });
    return $e;
}

sub disklist {
    my ($c) = @_;
    my $vm = vm_or_fail($c, $c->{arg}{vmuuid});
    my $add = $c->{add};
    my $list = $add->($c->{top}, 'disklist');
    my $n = 0;
    for my $d (@{ $vm->{disks} }) {
        my $e = $add->($list, 'disk');
        $add->($e, 'key', $d->{key});
        $add->($e, 'label', 'Hard disk ' . ++$n);
        $add->($e, 'capacityInKB', int($d->{capacity} / 1024));
        $add->($e, 'fileName', $d->{path});
        $add->($e, 'uuid', $d->{uuid});
    }
    return 0;
}

# Every VM of the server belongs to its one datacenter, host and pool.
sub container {
    my ($c) = @_;
    my $list = $c->{add}->($c->{top}, 'container_vms');
    $c->{add}->($list, 'containertype', $c->{arg}{containertype});
    $c->{add}->($list, 'containername', $c->{arg}{containername} // '');
    vm_summary($c, $list, $_) for sort { $a->{name} cmp $b->{name} } KdkSim::all_vms($c->{root});
    return 0;
}

sub kpxcmd {
    my ($c) = @_;
    my $add = $c->{add};
    my $r = $add->($c->{top}, 'kpxcmd_result');
    $add->($r, 'command', $c->{arg}{kpxcmd});
    if (defined $c->{arg}{uuid}) {
        vm_summary($c, $r, vm_or_fail($c, $c->{arg}{uuid}));
    } else {
        my $srv = KdkSim::server($c->{root});
        $add->($r, 'server', $srv->{server});
        $add->($r, 'type', $srv->{mode} eq 'esx' ? 'HostAgent' : 'VirtualCenter');
        vm_summary($c, $r, $_) for KdkSim::all_vms($c->{root});
    }
    return 0;
}

sub set_power {
    my ($c, $vm, $state) = @_;
    $vm->{power} = $state;
    KdkSim::save_vm($c->{root}, $vm);
}

sub sbx {
    my ($c) = @_;
    my ($arg, $add, $fail) = @{$c}{qw(arg add fail)};
    my $op = $arg->{operation} // '';
    if ($op eq 'createvm') {
        my ($name, $ds) = @{$arg}{qw(newvmname datastore_name)};
        $fail->('No new VM name was given.') unless defined $name && $name =~ /^[A-Za-z0-9][A-Za-z0-9._ -]*$/;
        $fail->("Datastore " . ($ds // '') . " not found.")
            unless defined $ds && $ds =~ /^[A-Za-z0-9][A-Za-z0-9._ -]*$/ && -d "$c->{root}/datastores/$ds";
        $fail->("A virtual machine named $name already exists.") if KdkSim::find_vm($c->{root}, 'name', $name);
        my @gb = split /:/, $arg->{disksize} // '1';
        $fail->('Disk sizes must be whole numbers of GB.') if !@gb || grep { !/^[1-9]\d*$/ } @gb;
        my $vm = KdkSim::create_vm($c->{root}, name => $name, datastore => $ds, cbt => 1,
            numcpu => $arg->{numcpu}, memorymb => $arg->{memory},
            disks => [map { { size => $_ << 30 } } @gb]);
        $add->($add->($c->{top}, 'virtual_machine'), 'uuid', $vm->{uuid});
        return 0;
    }
    my $vm = vm_or_fail($c, $arg->{vmuuid});
    my $power = $vm->{power} // 'off';
    if ($op eq 'poweron' || $op eq 'poweroff') {
        set_power($c, $vm, $op eq 'poweron' ? 'on' : 'off');
    } elsif ($op eq 'ispoweredon' || $op eq 'ispoweredoff') {
        my $want = $op eq 'ispoweredon' ? 'on' : 'off';
        $fail->("The virtual machine is powered $power.") if $power ne $want;
    } elsif ($op eq 'delete') {
        $fail->('The virtual machine is powered on.') if $power eq 'on';
        my %dirs = map { (my $d = $_->{file}) =~ s{/[^/]+$}{}; ($d => 1) } @{ $vm->{disks} };
        unlink map { $_->{file} } @{ $vm->{disks} };
        rmdir $_ for keys %dirs;
        remove_tree($vm->{dir});
    } elsif (!grep { $_ eq $op } qw(createsnapshot revertsnapshot removesnapshot
                                   takescreenshot verify audit live restore)) {
        $fail->("Unknown sbx operation $op.");
    }
    $add->($c->{top}, 'sbx_result', $op);
    return 0;
}

1;
