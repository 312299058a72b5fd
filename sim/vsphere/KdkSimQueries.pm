# The management script's inventory queries on the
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

1;
